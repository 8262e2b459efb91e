// Presses one key in a window, as a user at the keyboard would, for the end-to-end session's
// native dialogs (which the page's WebDriver session cannot reach):
//
//   quorlane-x11-key WINDOW_ID KEYSYM     the id as xwininfo prints it (0x...), e.g. Return
//
// The window is given the input focus, then the key goes through the XTEST extension.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: quorlane-x11-key WINDOW_ID KEYSYM\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("quorlane-x11-key: no display\n", stderr);
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fputs("quorlane-x11-key: no XTEST extension\n", stderr);
    return 1;
  }
  const KeySym symbol = XStringToKeysym(argv[2]);
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (code == 0) {
    std::fprintf(stderr, "quorlane-x11-key: unknown key %s\n", argv[2]);
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  usleep(200'000);  // the toolkit takes the focus-in before the key
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
