// The X11 clipboard against a real X server, with xclip as the other program.
#include <fcntl.h>
// gtest first: Xlib's macros (None, Bool) break its headers.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {
namespace {

// Polish letters take two bytes each in UTF-8 and the dash three, 44 bytes in all. Letters such as
// ż and ł have no place in Latin-1, which the STRING check below relies on.
const std::string kPolish = "zażółć gęślą jaźń ZAŻÓŁĆ — ok";

// Runs a program with the given standard input, returning its standard output and
// exit status; killed after ten seconds.
struct Ran {
  std::string out;
  // Holds the raw waitpid status, not the exit code: a program that could not be started (127)
  // shows as 127 << 8. It stays -1 when the pipes fail.
  int status = -1;
};
// Feeds the program from a second thread while this one drains its output, so neither side can
// block the other on a full pipe.
Ran run(std::vector<std::string> argv, const std::string& input = {}) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The originals must go once duplicated: a write end of its own input left open would keep the
    // program from ever seeing end of file.
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // The parent drops the child's ends, as its own copy of out[1] would keep the read below from
  // ever returning 0.
  close(in[0]);
  close(out[1]);
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const auto n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // End of file for the program; with empty input it comes at once.
    close(fd);
  });
  Ran ran;
  // Without blocking, the loop gets to look at the child and the deadline between reads. A read
  // with nothing to give returns -1 and falls through.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool exited = false;
  for (;;) {
    char buffer[65536];
    const auto n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      ran.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Reaps the child once; the flag keeps a later pass from waiting for a pid that is already
    // gone.
    if (!exited && waitpid(pid, &ran.status, WNOHANG) == pid) exited = true;
    // Exit alone is not enough, since output may still sit in the pipe. Only end of file, with
    // every write end closed, shows that all of it was read.
    if (exited && n == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A reaped pid may belong to another process by now, so it is killed only while still ours.
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &ran.status, 0);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(out[0]);
  writer.join();
  return ran;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    clipboard_atom = XInternAtom(display, "CLIPBOARD", False);
    auto created = create_clipboard();
    ASSERT_TRUE(created) << created.error();
    clipboard = std::move(*created);
  }
  // Also runs after a failed SetUp, hence the check of display. The children are killed because an
  // xclip whose one paste never came would go on waiting.
  void TearDown() override {
    clipboard.reset();
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (display) XCloseDisplay(display);
  }

  // XSync returns once the server has handled the change, so requests made later on other
  // connections find no owner.
  void clear_owner() {
    XSetSelectionOwner(display, clipboard_atom, None, CurrentTime);
    XSync(display, False);
  }

  // Another program copies the text: xclip owns the clipboard until it has served one
  // paste.
  void xclip_copies(const std::string& text) {
    // With no owner left, the first one seen in the wait below must be xclip.
    clear_owner();
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]), close(in[1]);
      // With -quiet xclip stays in the foreground, so the forked pid is the owner itself and
      // TearDown can kill it.
      execlp("xclip", "xclip", "-selection", "clipboard", "-i", "-quiet", "-loops", "1", nullptr);
      _exit(127);
    }
    children.push_back(pid);
    close(in[0]);
    ASSERT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // xclip reads its input to the end before it takes the clipboard, so the wait below depends on
    // this close.
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (XGetSelectionOwner(display, clipboard_atom) == None) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip did not take the clipboard";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Display* display = nullptr;
  Atom clipboard_atom = None;
  std::unique_ptr<media::Clipboard> clipboard;
  std::vector<pid_t> children;
};

TEST_F(ClipboardX11, NoOwnerReadsAsNoText) {
  clear_owner();
  auto read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error();
  // Having no text is a successful read with an empty optional, not an error.
  EXPECT_FALSE(read->has_value());
}

TEST_F(ClipboardX11, WrittenTextIsPastedByOtherPrograms) {
  ASSERT_TRUE(clipboard->write_text(kPolish));
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}).out, kPolish);
  const auto targets = run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out;
  for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  // Latin-1 only when the text fits it.
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out, "");
  ASSERT_TRUE(clipboard->write_text("café"));
  // In Latin-1 é is the single byte e9, where UTF-8 has c3 a9.
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out, "caf\xe9");

  // Another clipboard object is another X client.
  auto other = create_clipboard();
  ASSERT_TRUE(other);
  auto read = (*other)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "café");
  // And our own object answers from what it holds.
  read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "café");
}

TEST_F(ClipboardX11, TextCopiedByAnotherProgramIsReadExactly) {
  // The object first holds a text of its own, so the read must notice the lost ownership instead
  // of answering with "ours first".
  ASSERT_TRUE(clipboard->write_text("ours first"));
  xclip_copies(kPolish);
  auto read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value_or("<none>"), kPolish);
}

TEST_F(ClipboardX11, LargeTextsTravelInPieces) {
  std::string large;
  while (large.size() < 3'000'000) large += kPolish + "\n";
  ASSERT_TRUE(clipboard->write_text(large));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of three million bytes.
  EXPECT_TRUE(run({"xclip", "-o", "-selection", "clipboard"}).out == large);
  auto other = create_clipboard();
  ASSERT_TRUE(other);
  auto read = (*other)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->value_or("") == large);

  xclip_copies(large);
  read = clipboard->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->value_or("") == large) << read->value_or("").size();
}

// An owner on its own connection that hands out a text in pieces (ICCCM's INCR),
// waiting `pause` before each piece, as a busy program may.
void serve_in_slow_pieces(const std::string& text, std::size_t piece, std::chrono::milliseconds pause,
                          std::atomic<bool>& owning) {
  // Runs on a thread of its own, so it opens its own connection instead of sharing the fixture's.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, clipboard, owner, CurrentTime);
  // The server must know the owner before the flag lets the reader start, or the read would find
  // an empty clipboard.
  XSync(d, False);
  owning = true;
  Window requestor = None;
  Atom property = None;
  std::size_t offset = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block without end if the reader gave up; polling keeps the deadline in
    // force, and with it the caller's join.
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    // Serves a single transfer: once a requestor is set, further requests are ignored.
    if (event.type == SelectionRequest && requestor == None) {
      const auto& request = event.xselectionrequest;
      requestor = request.requestor;
      property = request.property;
      // Selected before the requestor hears of the transfer, or its first deletion of the property
      // could be missed and no piece would follow.
      XSelectInput(d, requestor, PropertyChangeMask);
      // Xlib takes format 32 data as an array of long, even where long has 64 bits.
      const long size = static_cast<long>(text.size());
      XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                      1);
      XEvent notify{};
      notify.xselection = {SelectionNotify, 0, True, d, requestor, request.selection, request.target, property,
                           request.time};
      XSendEvent(d, requestor, False, NoEventMask, &notify);
      XFlush(d);
    } else if (event.type == PropertyNotify && event.xproperty.window == requestor &&
               event.xproperty.atom == property && event.xproperty.state == PropertyDelete) {
      // Each deletion asks for the next piece; the first one removes the INCR announcement itself.
      std::this_thread::sleep_for(pause);
      const std::size_t size = std::min(piece, text.size() - offset);
      XChangeProperty(d, requestor, property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + offset), static_cast<int>(size));
      XFlush(d);
      offset += size;
      // An empty piece tells the requestor that the text is complete, so it has to be sent before
      // the loop ends.
      ended = size == 0;
    }
  }
  XCloseDisplay(d);
}

TEST_F(ClipboardX11, AnOwnerSendingPiecesSteadilyIsWaitedForHoweverLongTheWhole) {
  // Every piece comes well within the owner's time, the whole takes longer than a
  // caller would wait for a wedged clipboard.
  std::string text;
  while (text.size() < 10 * 1000) text += kPolish;
  // The text comes to 228 × 44 = 10032 bytes: ten pieces of 1000, one of 32 and the empty one, 12
  // × 400 ms = 4.8 s in all. The first piece ends inside the two bytes of an Ó, so pieces are not
  // valid UTF-8 by themselves.
  std::atomic<bool> owning{false};
  std::thread owner(serve_in_slow_pieces, std::cref(text), 1000, std::chrono::milliseconds(400), std::ref(owning));
  while (!owning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto read = clipboard->read_text();
  // Joined before the assertions: returning with the thread still joinable would end the whole
  // test program.
  owner.join();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->value_or("") == text) << read->value_or("").size();
}

TEST_F(ClipboardX11, ReadsFromSeveralThreadsAtOnceAllGetTheText) {
  // A separate owner, so the shared object has to ask over X rather than answer from what it
  // holds.
  auto owner = create_clipboard();
  ASSERT_TRUE(owner);
  ASSERT_TRUE((*owner)->write_text(kPolish));
  // Sized up front: each thread writes through a reference to its own element, which must not
  // move.
  std::vector<std::string> got(4);
  std::vector<std::thread> readers;
  for (auto& text : got)
    readers.emplace_back([&] {
      auto read = clipboard->read_text();
      text = read ? read->value_or("<none>") : read.error();
    });
  for (auto& reader : readers) reader.join();
  for (const auto& text : got) EXPECT_EQ(text, kPolish);
}

TEST_F(ClipboardX11, InvalidUtf8IsRefused) {
  // The byte c3 opens a two-byte character that the end of the text cuts off.
  auto written = clipboard->write_text("ab\xc3");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.kind(), ErrorKind::Malformed);
  EXPECT_EQ(written.error().find("ab"), std::string::npos) << "no content in errors";
}

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersTimesOut) {
  // A window that owns the clipboard on a connection nobody reads.
  const Window silent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, clipboard_atom, silent, CurrentTime);
  XSync(display, False);
  const auto start = std::chrono::steady_clock::now();
  auto read = clipboard->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.kind(), ErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Destroying the window also gives up its ownership of the clipboard.
  XDestroyWindow(display, silent);
  XSync(display, False);
}

}  // namespace
}  // namespace zelbra::platform::x11
