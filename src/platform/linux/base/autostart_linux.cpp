#include "platform/linux/base/autostart_linux.hpp"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "auth/identity_store.hpp"

namespace zelbra::platform {
namespace {

// Marks the entry as ours, so an entry of the same name that the user wrote by hand
// is neither taken for ours nor removed.
constexpr std::string_view kOwnMark = "X-Zelbra-Autostart=true";

// None when there is no entry.
Result<std::optional<std::string>> read_entry(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return fail(fmt::format("cannot read the autostart entry: {}", ec.message()));
    return std::optional<std::string>();
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  if (!in || !(content << in.rdbuf())) return fail("cannot read the autostart entry");
  return std::optional<std::string>(content.str());
}

bool is_ours(const std::string& entry) { return entry.find(kOwnMark) != std::string::npos; }

}  // namespace

std::string autostart_exec_line(const std::filesystem::path& program) {
  // Inside double quotes ", `, $ and \ take a backslash; the file's own string escapes
  // then double every backslash; % would start a field code.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += "\" ";
  quoted += kStartedAtLoginArg;
  return quoted;
}

Result<bool> XdgAutostartEntry::enabled() const {
  auto entry = read_entry(file());
  if (!entry) return entry.failure();
  if (!*entry) return false;
  const std::string& text = **entry;
  // Desktops let the user switch an entry off without removing it.
  return is_ours(text) && text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Result<void> XdgAutostartEntry::set_enabled(bool enabled) {
  if (!enabled) {
    auto entry = read_entry(file());
    if (!entry) return entry.failure();
    // Nothing there, or an entry the user wrote under our name: left alone.
    if (!*entry || !is_ours(**entry)) return {};
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    if (ec) return fail(fmt::format("cannot remove the autostart entry: {}", ec.message()));
    return {};
  }
  if (!program_.is_absolute()) return fail("the program's path is not absolute");
  for (const char c : program_.string())
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("the program's path has a control character, which an autostart entry cannot hold");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail(fmt::format("cannot create the autostart folder: {}", ec.message()));
  const std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=zelbra\n"
      "Comment=Uruchamia zelbra w tle, aby nauczyciel mógł poprosić o pomoc podczas lekcji\n"
      "Exec={}\n"
      "Icon=app.zelbra.desktop\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n"
      "{}\n",
      autostart_exec_line(program_), kOwnMark);
  if (auto written = auth::write_file_atomically(file(), entry); !written)
    return fail(fmt::format("cannot write the autostart entry: {}", written.error()));
  return {};
}

}  // namespace zelbra::platform
