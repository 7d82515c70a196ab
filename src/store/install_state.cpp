/*
 * Keeps the record of the installed game as a JSON file. Reading goes from read_install_state
 * through a UTF-8 check to parse_install_state; writing goes from write_install_state through
 * render_install_state to the file. Both directions must agree on the keys and value types. An
 * absent file gives an empty optional, while a damaged one gives an error, so callers can tell the
 * two apart.
 */
#include "store/install_state.h"

#include <chrono>
#include <system_error>

#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/notes.h"
#include "core/text.h"
#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::store {
namespace {

Result<InstalledPackage> read_package(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct InstalledPackage"));
  BRACKWEN_TRY_ASSIGN(file_name, fields.required_string("fileName"));
  BRACKWEN_TRY_ASSIGN(sha256, fields.required_string("sha256"));
  BRACKWEN_TRY_ASSIGN(size, fields.required_u64("size"));
  return InstalledPackage{std::move(file_name), std::move(sha256), size};
}


}  // namespace

// Every member is required, and the first one that fails ends the parse, so the order of the reads
// decides which error is reported.
Result<InstallState> parse_install_state(std::string_view text) {
  BRACKWEN_TRY_ASSIGN(document, parse_json_text(text));
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(document, "struct InstallState"));
  InstallState state;
  BRACKWEN_TRY_ASSIGN(version, fields.required_string("version"));
  BRACKWEN_TRY_ASSIGN(installed_at, fields.required_string("installedAt"));
  BRACKWEN_TRY_ASSIGN(game_dir, fields.required_string("gameDir"));
  BRACKWEN_TRY_ASSIGN(executable, fields.required_string("executable"));
  BRACKWEN_TRY_ASSIGN(package_value, fields.required("package"));
  BRACKWEN_TRY_ASSIGN(package, read_package(*package_value));
  BRACKWEN_TRY_ASSIGN(files_value, fields.required("files"));
  // The manifest's own reader takes this list, so the entries render_install_state writes must
  // stay in the form it accepts.
  BRACKWEN_TRY_ASSIGN(files, manifest::read_release_files(*files_value));
  state.version = std::move(version);
  state.installed_at = std::move(installed_at);
  state.game_dir = std::move(game_dir);
  state.executable = std::move(executable);
  state.package = std::move(package);
  state.files = std::move(files);
  return state;
}

std::string render_install_state(const InstallState& state) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : state.files) {
    nlohmann::ordered_json entry;
    entry["path"] = file.path;
    // An unknown size is written as null, with the key kept; a known size of 0 is written as 0.
    entry["size"] = file.size ? nlohmann::ordered_json(*file.size) : nlohmann::ordered_json(nullptr);
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json document;
  document["version"] = state.version;
  document["installedAt"] = state.installed_at;
  document["gameDir"] = state.game_dir;
  document["executable"] = state.executable;
  // The JSON library turns a braced list into an object only if each element is a pair starting
  // with a string; otherwise this would become an array.
  document["package"] = {{"fileName", state.package.file_name},
                         {"sha256", state.package.sha256},
                         {"size", state.package.size}};
  document["files"] = std::move(files);
  return document.dump(2) + "\n";
}

Result<std::optional<InstallState>> read_install_state() {
  BRACKWEN_TRY_ASSIGN(path, install_state_path());
  if (!platform::is_regular_file(path)) return std::optional<InstallState>();
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail("Could not read install state: " + bytes.error());
  // Checked before parsing so that bad bytes are reported as a read failure, not as a JSON error.
  if (!is_valid_utf8(*bytes)) {
    return fail("Could not read install state: stream did not contain valid UTF-8");
  }
  auto state = parse_install_state(*bytes);
  if (!state) return fail("Could not parse install state: " + state.error());
  return std::optional<InstallState>(std::move(*state));
}

Status write_install_state(const InstallState& state) {
  BRACKWEN_TRY_ASSIGN(path, install_state_path());
  std::error_code error;
  // An existing directory is no error, and `error` stays clear when the path has no parent.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail("Could not create state directory: " + error.message());
  std::string text;
  // dump throws on a string that is not valid UTF-8. Rendering the whole text first means such a
  // failure leaves the file on disk untouched.
  try {
    text = render_install_state(state);
  } catch (const nlohmann::json::exception& reason) {
    return fail(std::string("Could not serialize install state: ") + reason.what());
  }
  auto written = platform::place_file_contents(path, text);
  if (!written) return fail("Could not write install state: " + written.error());
  // Only a note, not a failure: the new contents are already in place, and an error would tell the
  // caller that the write had not happened.
  if (auto flushed = platform::flush_directory(path.parent_path()); !flushed) {
    write_note("The install state is written but could not be flushed to disk: " +
               flushed.error());
  }
  return {};
}

Result<std::string> unix_seconds_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which rounds toward zero: half a second before 1970 would otherwise
  // become "0". After 1970, 1.9 seconds gives "1".
  if (since_epoch.count() < 0) return fail("System clock error: the clock is set before 1970");
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace brackwen::store
