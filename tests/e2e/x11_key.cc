// Presses keys in a window, as a user at the keyboard would, for the native dialogs (which the
// page's WebDriver session cannot reach):
//
//   quorlane-x11-key WINDOW_ID KEY...          the id as xwininfo prints it (0x...); each KEY a
//                                              keysym, or keysyms held together joined by "+"
//                                              (Return, Escape, Control_L+a)
//   quorlane-x11-key WINDOW_ID --type TEXT     types TEXT (printable ASCII), shifted where the
//                                              keyboard map asks for it
//
// The window is given the input focus, then the keys go through the XTEST extension.

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The keycode of `symbol` and whether Shift must be held for it; a zero keycode when the map has none.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

Stroke stroke_of(Display* display, KeySym symbol) {
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (code == 0) return {};
  return {code, XkbKeycodeToKeysym(display, code, 0, 0) != symbol && XkbKeycodeToKeysym(display, code, 0, 1) == symbol};
}

void press(Display* display, const std::vector<KeyCode>& held) {
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  usleep(20'000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[2]) == "--type" && argc != 4)) {
    std::fputs("usage: quorlane-x11-key WINDOW_ID KEY... | quorlane-x11-key WINDOW_ID --type TEXT\n", stderr);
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
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);

  // Every stroke first, so that an unknown key presses nothing.
  std::vector<std::vector<KeyCode>> strokes;
  if (std::string(argv[2]) == "--type") {
    for (const char c : std::string(argv[3])) {
      // Printable ASCII characters are their own keysyms.
      const Stroke s = c >= 0x20 && c < 0x7f ? stroke_of(display, static_cast<KeySym>(c)) : Stroke{};
      if (s.code == 0) {
        std::fprintf(stderr, "quorlane-x11-key: cannot type %c\n", c);
        return 2;
      }
      strokes.push_back(s.shift ? std::vector<KeyCode>{shift, s.code} : std::vector<KeyCode>{s.code});
    }
  } else {
    for (int i = 2; i < argc; ++i) {
      std::vector<KeyCode> held;
      std::string keys = argv[i];
      for (std::size_t at = 0; at <= keys.size();) {
        const std::size_t plus = keys.find('+', at + 1);
        const std::string name = keys.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        const KeySym symbol = XStringToKeysym(name.c_str());
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        if (code == 0) {
          std::fprintf(stderr, "quorlane-x11-key: unknown key %s\n", name.c_str());
          return 2;
        }
        held.push_back(code);
        if (plus == std::string::npos) break;
        at = plus + 1;
      }
      strokes.push_back(held);
    }
  }

  const Window window = std::strtoul(argv[1], nullptr, 0);
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  usleep(200'000);  // the toolkit takes the focus-in before the keys
  for (const auto& held : strokes) press(display, held);
  XCloseDisplay(display);
  return 0;
}
