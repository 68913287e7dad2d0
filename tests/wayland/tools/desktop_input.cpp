// The student's hands on the Wayland desktop, for the integration tests: types keys and
// answers the desktop's share dialog through mutter's remote-desktop API, which the app
// itself never uses. Runs in the test's session (DBUS_SESSION_BUS_ADDRESS) and reads one
// command a line from stdin, answering each with "ok" or "error: WHY" on stdout:
//
//   stroke KEYSYM...    keysyms in hex (0xff09) or decimal, pressed in the order given
//                       and released in reverse: one key or a chord
//   answer ANSWER       answers the desktop's dialog: share-with-control, share-only or
//                       cancel
//   serve-notifications stands in for the desktop's notification service from now on
//   notices COUNT       waits until it has COUNT calls; answers "ok" and each call on a
//                       line of its own after a tab ("ok\tNotify …\tCloseNotification 7")
//   press ID KEY        presses the button KEY of notice ID, as the student would
//
// The keyboard stays with the program until stdin closes, as a student's does.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wayland/desktop_dialog.hpp"
#include "wayland/fake_notifications.hpp"

namespace {

using zelbra::testing::wayland::DialogAnswer;
using zelbra::testing::wayland::DialogAnswerer;
using zelbra::testing::wayland::FakeNotifications;
using zelbra::testing::wayland::MutterInput;

bool parse_keysym(const std::string& word, std::uint32_t& keysym) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(word.c_str(), &end, 0);
  if (word.empty() || *end != '\0' || value > 0xffffffffUL) return false;
  keysym = static_cast<std::uint32_t>(value);
  return true;
}

std::unique_ptr<FakeNotifications> notifications;

std::string run(MutterInput& input, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "stroke") {
    std::vector<std::uint32_t> keysyms;
    for (std::string word; words >> word;) {
      std::uint32_t keysym = 0;
      if (!parse_keysym(word, keysym)) return "error: not a keysym: " + word;
      keysyms.push_back(keysym);
    }
    if (keysyms.empty()) return "error: stroke needs at least one keysym";
    auto typed = input.stroke(keysyms);
    return typed ? "ok" : "error: " + typed.error();
  }
  if (command == "answer") {
    std::string name;
    words >> name;
    DialogAnswer answer;
    if (name == "share-with-control") answer = DialogAnswer::ShareWithControl;
    else if (name == "share-only") answer = DialogAnswer::ShareOnly;
    else if (name == "cancel") answer = DialogAnswer::Cancel;
    else return "error: unknown answer: " + name;
    // The test has waited for the dialog itself.
    DialogAnswerer answerer(answer, std::chrono::milliseconds(0));
    auto answered = answerer.wait();
    return answered ? "ok" : "error: " + answered.error();
  }
  if (command == "serve-notifications") {
    if (!notifications) notifications = std::make_unique<FakeNotifications>();
    return notifications->owns_name() ? "ok" : "error: another notification service has the name";
  }
  if (command == "notices" || command == "press") {
    if (!notifications) return "error: serve-notifications first";
    if (command == "press") {
      std::uint32_t id = 0;
      std::string key;
      if (!(words >> id >> key)) return "error: press ID KEY";
      notifications->invoke_action(id, key);
      return "ok";
    }
    std::size_t count = 0;
    if (!(words >> count)) return "error: notices COUNT";
    std::string answer = "ok";
    for (const auto& call : notifications->calls(count)) answer += "\t" + call;
    return answer;
  }
  return "error: unknown command: " + command;
}

}  // namespace

int main() {
  auto input = MutterInput::open();
  if (!input) {
    std::cout << "error: " << input.error() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << run(**input, line) << std::endl;
  }
  return 0;
}
