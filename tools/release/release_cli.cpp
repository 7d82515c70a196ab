#include "release/release_cli.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "release/pack.h"
#include "release/verify.h"
#include "store/paths.h"

namespace brackwen::release {
namespace {

constexpr std::string_view kUsage =
    "usage: brackwen-release pack BUILD_DIR --version V --executable PATH\n"
    "                             [--method deflate|zstd|stored] [--out DIR] [--url URL]\n"
    "                             [--manifest FILE]\n"
    "       brackwen-release verify MANIFEST [PACKAGE]\n"
    "       brackwen-release --help\n"
    "\n"
    "pack     packs every file under BUILD_DIR into DIR/<name>-V.zip (DIR: \"releases\" beside the\n"
    "         manifest) and makes the manifest's first release describe it; FILE defaults to\n"
    "         manifest.local.json, created when missing; PATH is relative to BUILD_DIR\n"
    "verify   checks the package of the manifest's first release (PACKAGE, or the local file its\n"
    "         URL names) against the manifest: size, digest, and every listed file\n";

std::string count_of(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

int usage_error(std::ostream& err, std::string_view problem) {
  err << "brackwen-release: " << problem << "\n" << kUsage;
  return 2;
}

int failure(std::ostream& err, std::string_view message) {
  err << "brackwen-release: " << message << "\n";
  return 1;
}

std::optional<zip::ZipMethod> method_named(std::string_view name) {
  if (name == "deflate") return zip::ZipMethod::deflate;
  if (name == "zstd") return zip::ZipMethod::zstd;
  if (name == "stored") return zip::ZipMethod::stored;
  return std::nullopt;
}

int run_pack(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  PackOptions options;
  std::optional<std::string> build_dir;
  bool have_version = false;
  bool have_executable = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string argument = arguments[i];
    if (argument.size() < 2 || argument.substr(0, 2) != "--") {
      if (build_dir) return usage_error(err, "unexpected argument '" + argument + "'");
      build_dir = argument;
      continue;
    }
    std::optional<std::string> value;
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    if (!value) return usage_error(err, argument + " needs a value");
    if (argument == "--version") {
      options.version = *value;
      have_version = true;
    } else if (argument == "--executable") {
      options.executable = *value;
      have_executable = true;
    } else if (argument == "--method") {
      const auto method = method_named(*value);
      if (!method) return usage_error(err, "unknown method '" + *value + "' (deflate, zstd or stored)");
      options.method = *method;
    } else if (argument == "--out") {
      options.out_dir = *value;
    } else if (argument == "--url") {
      options.url = *value;
    } else if (argument == "--manifest") {
      options.manifest = *value;
    } else {
      return usage_error(err, "unknown option '" + argument + "'");
    }
  }
  if (!build_dir) return usage_error(err, "pack needs BUILD_DIR");
  if (!have_version) return usage_error(err, "pack needs --version");
  if (!have_executable) return usage_error(err, "pack needs --executable");
  options.build_dir = *build_dir;

  auto report = pack_release(options);
  if (!report) return failure(err, report.error());
  out << "Packed " << count_of(report->file_count, "file") << " (" << count_of(report->content_bytes, "byte")
      << ") into "
      << store::path_display_text(report->package_path) << "\n"
      << "  size " << report->package_size << ", sha256 " << report->package_sha256 << "\n"
      << "Release " << options.version << (report->replaced_release ? " updated in place" : " added")
      << " as the first of " << report->release_count << " in "
      << store::path_display_text(report->manifest_path) << "\n";
  if (!report->url_reaches_package) {
    out << "Note: the manifest names the package as " << report->url
        << ", which does not lead from the manifest's directory to where it was written; move it"
           " there before publishing, or pack again with --url.\n";
  }
  return 0;
}

int run_verify(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.size() < 2 || arguments.size() > 3) return usage_error(err, "verify needs MANIFEST and at most one PACKAGE");
  std::optional<std::filesystem::path> package_file;
  if (arguments.size() == 3) package_file = arguments[2];
  auto report = verify_release(arguments[1], package_file);
  if (!report) return failure(err, report.error());
  const std::string package = store::path_display_text(report->package_path);
  if (report->problems.empty()) {
    out << "OK: " << package << " matches release " << report->version << " ("
        << count_of(report->listed_files, "file") << " verified)\n";
    return 0;
  }
  for (const std::string& problem : report->problems) out << "problem: " << problem << "\n";
  out << count_of(report->problems.size(), "problem") << " found in release " << report->version;
  if (!package.empty()) out << " (" << package << ")";
  out << "\n";
  return 1;
}

}  // namespace

int run_release_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) return usage_error(err, "a command is needed");
  const std::string& command = arguments[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return 0;
  }
  if (command == "pack") return run_pack(arguments, out, err);
  if (command == "verify") return run_verify(arguments, out, err);
  return usage_error(err, "unknown command '" + command + "'");
}

}  // namespace brackwen::release
