// What the window tests ask of the desktop besides xdotool:
//
//   vellamor-window-helper grab ctrl+alt+v   holds that key grab, as another
//                                            program owning the shortcut
//                                            would: prints "grabbed" once it
//                                            holds, then waits until killed
//                                            (says so at the first refusal;
//                                            status 1 when still refused
//                                            after 30 s)
//   vellamor-window-helper close WINDOW      asks the window to close, as a
//                                            window manager's close button
//                                            does (WM_DELETE_WINDOW)
//   vellamor-window-helper listen PORT       holds 127.0.0.1:PORT: prints
//                                            "listening", then waits until
//                                            killed (status 1 when taken)
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool refused = false;

int on_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) refused = true;
  return 0;
}

int grab(Display* display, const std::string& spec) {
  unsigned int modifiers = 0;
  std::size_t start = 0;
  for (std::size_t plus; (plus = spec.find('+', start)) != std::string::npos; start = plus + 1) {
    std::string name = spec.substr(start, plus - start);
    if (name == "ctrl") modifiers |= ControlMask;
    else if (name == "shift") modifiers |= ShiftMask;
    else if (name == "alt") modifiers |= Mod1Mask;
    else return 1;
  }
  KeySym symbol = XStringToKeysym(spec.substr(start).c_str());
  if (symbol == NoSymbol) return 1;
  XSetErrorHandler(on_error);
  // The program that held the shortcut before may have exited a moment ago:
  // the server frees its grabs only once it has read the closed connection,
  // so a refusal is retried for up to thirty seconds, as a program started
  // right after it would keep trying.
  for (int attempt = 0;; ++attempt) {
    refused = false;
    XGrabKey(display, XKeysymToKeycode(display, symbol), modifiers, DefaultRootWindow(display), True,
             GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (!refused) break;
    if (attempt == 0) std::fputs("refused, trying again\n", stderr);
    if (attempt == 300) {
      std::fputs("still refused\n", stderr);
      return 1;
    }
    usleep(100'000);
  }
  std::puts("grabbed");
  std::fflush(stdout);
  for (;;) pause();
}

int close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
  return 0;
}

int listen_on(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  if (std::string(argv[1]) == "listen") return listen_on(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  std::string command = argv[1];
  if (command == "grab") return grab(display, argv[2]);
  if (command == "close") return close_window(display, std::strtoul(argv[2], nullptr, 0));
  return 1;
}
