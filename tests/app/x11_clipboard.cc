// Prints the text on the X clipboard as another application pasting it would receive it:
//
//   quorlane-x11-clipboard        exit 0 with the text, 1 when no one holds the clipboard or it
//                                 has no text
//
// Asks the CLIPBOARD selection's owner for UTF8_STRING into a window of its own and waits up to
// five seconds for the answer. Texts up to the server's request size (a few hundred KiB) only.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("quorlane-x11-clipboard: no display\n", stderr);
    return 2;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "QUORLANE_PASTE", False);
  if (XGetSelectionOwner(display, clipboard) == None) {
    std::fputs("quorlane-x11-clipboard: no one holds the clipboard\n", stderr);
    return 1;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
  XFlush(display);
  const int fd = ConnectionNumber(display);
  for (int waited = 0; waited < 50;) {
    if (XPending(display) == 0) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(fd, &ready);
      timeval tick{0, 100'000};
      if (select(fd + 1, &ready, nullptr, nullptr, &tick) == 0) ++waited;
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, into, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    const bool text = type == utf8 && format == 8;
    if (text) std::fwrite(data, 1, items, stdout);
    if (data != nullptr) XFree(data);
    XCloseDisplay(display);
    return text ? 0 : 1;
  }
  std::fputs("quorlane-x11-clipboard: no text came\n", stderr);
  XCloseDisplay(display);
  return 1;
}
