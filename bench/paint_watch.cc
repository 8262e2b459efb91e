// Starts a program on the X display and reports when its window first shows content on screen,
// for the desktop start-up benchmark (bench/desktop):
//
//   quorlane-bench-paint [--timeout SECONDS] [--log FILE] -- PROGRAM [ARGS...]
//
// The program runs in a process group of its own, with standard input from /dev/null and its
// output in FILE (default /dev/null). Lines on standard output:
//
//   started PID EPOCH_MS     when the program is spawned (EPOCH_MS: wall clock, for cross-checks)
//   painted MS WxH           its window first showed content, MS after the spawn
//
// after which it waits for standard input to close, ends the program's process group (SIGTERM,
// then SIGKILL for whatever is left after five seconds) and exits 0. Exit 1 with a message when
// the program ends or shows nothing within the timeout (default 60 s).
//
// "Content" is judged from the pixels, the same way for every program: the first frame in which
// the program's top-level window (the first one mapped with its _NET_WM_PID and at least 200x200)
// holds more than two colours. A window background and a page background are one or two colours;
// text or an image adds more. Frames are looked at on every XDamage report for the window, and
// every 50 ms besides.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quorlane-bench-paint: %s\n", message.c_str());
  std::exit(1);
}

// A window that went away between an event and a request answers with an error; that is normal here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

unsigned long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32 && items == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// Whether the window's current pixels hold more than two colours.
bool contentful(Display* display, Window window, int width, int height) {
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const bool direct = image->bits_per_pixel == 32;  // the usual depth 24 screen: read the rows as they are
  std::uint32_t seen[2] = {0, 0};
  int distinct = 0;
  bool more = false;
  for (int y = 0; y < height && !more; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = (direct ? row[x] : static_cast<std::uint32_t>(XGetPixel(image, x, y))) & 0xffffffU;
      if (distinct > 0 && pixel == seen[0]) continue;
      if (distinct > 1 && pixel == seen[1]) continue;
      if (distinct == 2) {
        more = true;
        break;
      }
      seen[distinct++] = pixel;
    }
  }
  XDestroyImage(image);
  return more;
}

pid_t spawn(const std::vector<char*>& argv, const char* log) {
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    const std::string message = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(2, message.data(), message.size());
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
  return pid;
}

// Reaps every child that has ended: the program and, since this process is a subreaper, the
// helper processes it leaves behind.
void reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// SIGTERM to the group, SIGKILL to what is left of it after five seconds.
void stop(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    reap();
    if (::kill(-pid, 0) != 0) return;
    ::usleep(50'000);
  }
  ::kill(-pid, SIGKILL);
  for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i) {
    reap();
    ::usleep(10'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_s = 60;
  const char* log = "/dev/null";
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log = argv[++i];
    } else {
      die(std::string("unknown argument ") + argv[i]);
    }
  }
  if (i + 1 >= argc) {
    std::fputs("usage: quorlane-bench-paint [--timeout SECONDS] [--log FILE] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::vector<char*> program(argv + i + 1, argv + argc);
  program.push_back(nullptr);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) die("cannot open the display");
  XSetErrorHandler(ignore_x_error);
  ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  int damage_event = 0;
  int damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) die("the display has no DAMAGE extension");
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const auto started = Clock::now();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const pid_t pid = spawn(program, log);
  std::printf("started %d %lld\n", static_cast<int>(pid), static_cast<long long>(wall.count()));
  std::fflush(stdout);

  Window window = None;
  int width = 0;
  int height = 0;
  const auto deadline = started + std::chrono::duration<double>(timeout_s);
  auto last_look = started;
  double painted_ms = -1;
  while (painted_ms < 0) {
    bool look = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && window == None &&
          window_pid(display, event.xmap.window, pid_atom) == static_cast<unsigned long>(pid)) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, event.xmap.window, &attributes) != 0 && attributes.width >= 200 &&
            attributes.height >= 200) {
          window = event.xmap.window;
          width = attributes.width;
          height = attributes.height;
          XDamageCreate(display, window, XDamageReportNonEmpty);
          look = true;
        }
      } else if (event.type == damage_event + XDamageNotify) {
        XDamageSubtract(display, reinterpret_cast<XDamageNotifyEvent*>(&event)->damage, None, None);
        look = true;
      }
    }
    const auto now = Clock::now();
    // The periodic look catches a frame whose damage report was merged into an earlier one.
    if (window != None && (look || now - last_look >= std::chrono::milliseconds(50))) {
      last_look = now;
      if (contentful(display, window, width, height)) {
        painted_ms = std::chrono::duration<double, std::milli>(now - started).count();
        break;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      die(WIFEXITED(status) ? "the program exited with status " + std::to_string(WEXITSTATUS(status)) + " before painting"
                            : "the program was killed by signal " + std::to_string(WTERMSIG(status)) + " before painting");
    }
    if (now >= deadline) {
      stop(pid);
      die(window == None ? "the program mapped no window in time" : "the program's window showed no content in time");
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  std::printf("painted %.1f %dx%d\n", painted_ms, width, height);
  std::fflush(stdout);

  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  stop(pid);
  XCloseDisplay(display);
  return 0;
}
