// A stand-in for the game's window: "fake_game TITLE WIDTH HEIGHT [SOUND]" shows a window with
// that title and its own process id, plays SOUND (a WAV file) through a child paplay when given,
// as the game's own sound, and paints a moving pattern 60 times a second (a white bar
// sliding over dark red) until it is killed. It prints "window N" once the window is shown. The
// picture's number is painted in its top-left corner: 16 blocks of 4 x 4 pixels, lowest bit
// first, white for 1 and black for 0, so a test can tell how many pictures the game drew.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  // The game's sound comes from its own process tree, as the game's does.
  if (argc > 4 && fork() == 0) {
    execlp("paplay", "paplay", argv[4], static_cast<char*>(nullptr));
    _exit(127);
  }
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, 0, 0x801010);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<unsigned char*>(argv[1]),
                  static_cast<int>(std::strlen(argv[1])));
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  // Each picture is drawn off screen and shown in one copy, as a game presents whole frames.
  Pixmap back = XCreatePixmap(d, win, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  XSync(d, False);
  std::printf("window %lu\n", win);
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  for (long frame = 0;; ++frame) {
    XSetForeground(d, gc, 0x801010);
    XFillRectangle(d, back, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, back, gc, static_cast<int>((frame * 8) % w), 0, 16, static_cast<unsigned>(h));
    for (int bit = 0; bit < 16; ++bit) {
      XSetForeground(d, gc, (frame >> bit) & 1 ? 0xffffff : 0x000000);
      XFillRectangle(d, back, gc, bit * 4, 0, 4, 4);
    }
    XCopyArea(d, back, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
    XSync(d, False);
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
}
