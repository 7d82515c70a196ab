/*
 * Turns a launcher manifest's JSON into typed records, descending from the document through
 * releases and packages to single files, with one reader for each kind of object. A reader passes
 * the first error it meets straight up, so the caller gets either a complete manifest or one error
 * text, never a partial result. On success the source path and the JSON document travel on beside
 * the records.
 */
#include "records/manifest_records.h"

#include "core/json_fields.h"

namespace brackwen::manifest {
namespace {

// Reads an array member element by element; the first failing element ends the read.
template <class T, class ReadElement>
Result<std::vector<T>> read_array(const nlohmann::json& value, ReadElement read_element) {
  // An object, a scalar or null fails here, while an empty array passes and gives an empty vector.
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> elements;
  elements.reserve(value.size());
  for (const auto& element : value) {
    BRACKWEN_TRY_ASSIGN(record, read_element(element));
    elements.push_back(std::move(record));
  }
  return elements;
}

Result<ReleaseFile> read_release_file(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct ReleaseFile"));
  // Fields are read in this order and the first failure returns, so when both path and sha256 are
  // bad the error is the one for path.
  BRACKWEN_TRY_ASSIGN(path, fields.required_string("path"));
  BRACKWEN_TRY_ASSIGN(size, fields.optional_u64("size"));
  BRACKWEN_TRY_ASSIGN(sha256, fields.required_string("sha256"));
  return ReleaseFile{std::move(path), size, std::move(sha256)};
}

Result<ReleasePackage> read_release_package(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct ReleasePackage"));
  ReleasePackage package;
  BRACKWEN_TRY_ASSIGN(file_name, fields.optional_string("fileName"));
  BRACKWEN_TRY_ASSIGN(url, fields.required_string("url"));
  BRACKWEN_TRY_ASSIGN(sha256, fields.required_string("sha256"));
  BRACKWEN_TRY_ASSIGN(size, fields.optional_u64("size"));
  BRACKWEN_TRY_ASSIGN(executable, fields.required_string("executable"));
  package.file_name = std::move(file_name);
  package.url = std::move(url);
  package.sha256 = std::move(sha256);
  package.size = size;
  package.executable = std::move(executable);
  // Without a file list the package keeps the initial value of its files member. A list that is
  // there must parse in full, or the whole package fails.
  if (const auto* files = fields.optional("files")) {
    BRACKWEN_TRY_ASSIGN(list, read_release_files(*files));
    package.files = std::move(list);
  }
  return package;
}

Result<LauncherRelease> read_release(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct LauncherRelease"));
  BRACKWEN_TRY_ASSIGN(version, fields.required_string("version"));
  BRACKWEN_TRY_ASSIGN(package_value, fields.required("package"));
  BRACKWEN_TRY_ASSIGN(package, read_release_package(*package_value));
  return LauncherRelease{std::move(version), std::move(package)};
}

Result<LauncherServer> read_server(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct LauncherServer"));
  BRACKWEN_TRY_ASSIGN(host, fields.required_string("host"));
  // Port, password and transport may be left out; no default is filled in here, so whoever uses
  // the record has to handle their absence.
  BRACKWEN_TRY_ASSIGN(port, fields.optional_u16("port"));
  BRACKWEN_TRY_ASSIGN(password, fields.optional_string("password"));
  BRACKWEN_TRY_ASSIGN(transport, fields.optional_string("transport"));
  return LauncherServer{std::move(host), port, std::move(password), std::move(transport)};
}

Result<LauncherUpdate> read_launcher_update(const nlohmann::json& value) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(value, "struct LauncherUpdate"));
  BRACKWEN_TRY_ASSIGN(version, fields.required_string("version"));
  BRACKWEN_TRY_ASSIGN(file_name, fields.optional_string("fileName"));
  BRACKWEN_TRY_ASSIGN(url, fields.required_string("url"));
  BRACKWEN_TRY_ASSIGN(sha256, fields.required_string("sha256"));
  BRACKWEN_TRY_ASSIGN(size, fields.optional_u64("size"));
  return LauncherUpdate{std::move(version), std::move(file_name), std::move(url), std::move(sha256),
                        size};
}

Result<LauncherManifest> read_manifest(const nlohmann::json& document) {
  BRACKWEN_TRY_ASSIGN(fields, JsonFields::of(document, "struct LauncherManifest"));
  LauncherManifest manifest;
  BRACKWEN_TRY_ASSIGN(channel_label, fields.optional_string("channelLabel"));
  manifest.channel_label = std::move(channel_label);
  // The server and the launcher update are optional as whole objects, but one that is present and
  // malformed fails the entire manifest.
  if (const auto* server = fields.optional("server")) {
    BRACKWEN_TRY_ASSIGN(record, read_server(*server));
    manifest.server = std::move(record);
  }
  if (const auto* update = fields.optional("launcherUpdate")) {
    BRACKWEN_TRY_ASSIGN(record, read_launcher_update(*update));
    manifest.launcher_update = std::move(record);
  }
  // The releases member must be present, though its array may be empty.
  BRACKWEN_TRY_ASSIGN(releases_value, fields.required("releases"));
  BRACKWEN_TRY_ASSIGN(releases, read_array<LauncherRelease>(*releases_value, read_release));
  manifest.releases = std::move(releases);
  return manifest;
}

}  // namespace


// Reads a file list on its own as well as inside a package, since read_release_package calls it
// too; both therefore accept the same form.
Result<std::vector<ReleaseFile>> read_release_files(const nlohmann::json& value) {
  return read_array<ReleaseFile>(value, read_release_file);
}

Result<LoadedManifest> parse_launcher_manifest(nlohmann::json document,
                                               std::filesystem::path source_path) {
  // The readers see the document through a const reference, so it is still whole when it is moved
  // into the result below.
  auto manifest = read_manifest(document);
  // The message carries the failing reader's text but not source_path, so a caller who wants the
  // file named has to add it.
  if (!manifest) return fail("Could not parse launcher manifest: " + manifest.error());
  return LoadedManifest{std::move(*manifest), std::move(source_path), std::move(document)};
}

}  // namespace brackwen::manifest
