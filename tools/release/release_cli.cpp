/*
 * Implements the brackwen-release command line on top of the packing, verifying and signing
 * functions. run_release_command picks a handler by the first argument; the handler splits the
 * rest with parse_arguments, fills in the options, calls the library and prints the outcome.
 * Results go to out, while errors and warnings go to err. The exit status is 0 for success, 1 when
 * an operation fails or verification finds problems, and 2 when the command line itself is wrong.
 */
#include "release/release_cli.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "release/pack.h"
#include "release/signing.h"
#include "release/verify.h"
#include "store/paths.h"

namespace brackwen::release {
namespace {

// Printed to out for a help request and to err after a usage error. Nothing ties this text to the
// option lists passed to parse_arguments, so a new option has to be added in both places.
constexpr std::string_view kUsage =
    "usage: brackwen-release pack BUILD_DIR --version V --executable PATH\n"
    "                             [--method deflate|zstd|stored] [--out DIR] [--url URL]\n"
    "                             [--manifest FILE]\n"
    "       brackwen-release verify MANIFEST [PACKAGE] [--public-key BASE64] [--installer FILE]\n"
    "       brackwen-release keygen --out KEY\n"
    "       brackwen-release sign MANIFEST --key KEY [--key KEY...] [--sequence N] [--expires TIME]\n"
    "       brackwen-release --help\n"
    "\n"
    "pack     packs every file under BUILD_DIR into DIR/<name>-V.zip (DIR: \"releases\" beside the\n"
    "         manifest) and makes the manifest's first release describe it; FILE defaults to\n"
    "         manifest.local.json, created when missing; PATH is relative to BUILD_DIR\n"
    "verify   checks the package of the manifest's first release (PACKAGE, or the local file its\n"
    "         URL names) against the manifest: size, digest, and every listed file; with\n"
    "         --public-key also MANIFEST.sig, the sequence and the expiry; with --installer also\n"
    "         the launcher installer FILE against launcherUpdate's size and digest\n"
    "keygen   writes a new private signing key to KEY (owner-only, never over an existing file)\n"
    "         and prints the public key for the launcher's manifestKeys\n"
    "sign     sets the manifest's sequence (N, or one more than now) and expiry (TIME, RFC 3339\n"
    "         UTC such as 2027-01-31T00:00:00Z; 30 days from now when not given), then writes\n"
    "         one signature line per KEY to MANIFEST.sig\n";

// The arguments after the command: positional ones, and options as "--name value" or
// "--name=value", each with every value given in order.
struct ParsedArguments {
  std::vector<std::string> positional;
  // Keyed by the name with its leading dashes, such as "--out". An entry is created only together
  // with its first value, so no list in here is empty; option() depends on that.
  std::map<std::string, std::vector<std::string>> options;
};

// Splits the arguments, refusing options not in `known`. Fails with the usage problem.
Result<ParsedArguments> parse_arguments(const std::vector<std::string>& arguments,
                                        std::initializer_list<std::string_view> known) {
  ParsedArguments parsed;
  // Index 0 holds the command itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string argument = arguments[i];
    // Only a double dash marks an option, so "-" and "-x" count as positional arguments.
    if (argument.size() < 2 || argument.substr(0, 2) != "--") {
      parsed.positional.push_back(argument);
      continue;
    }
    std::optional<std::string> value;
    // Splits at the first equals sign: "--url=a=b" gives the name "--url" and the value "a=b", and
    // "--out=" gives an empty value, which still counts as one. The value is copied out before
    // resize cuts it off.
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
    } else if (i + 1 < arguments.size()) {
      // Takes the next argument whatever it looks like, so in "--out --url" the text "--url"
      // becomes the value of --out. The increment keeps the loop from reading it again.
      value = arguments[++i];
    }
    // Comes before the check for known names, so an unknown option at the very end is reported as
    // needing a value.
    if (!value) return fail(argument + " needs a value");
    if (std::find(known.begin(), known.end(), argument) == known.end()) {
      return fail("unknown option '" + argument + "'");
    }
    parsed.options[argument].push_back(*value);
  }
  return parsed;
}

// The option's last value: given twice, the later one counts.
std::optional<std::string> option(const ParsedArguments& parsed, const std::string& name) {
  const auto found = parsed.options.find(name);
  if (found == parsed.options.end()) return std::nullopt;
  // For "--method zstd --method stored" this returns "stored".
  return found->second.back();
}

// For options that may be repeated: returns the values in the order given, or an empty list when
// the option is absent.
std::vector<std::string> option_values(const ParsedArguments& parsed, const std::string& name) {
  const auto found = parsed.options.find(name);
  if (found == parsed.options.end()) return {};
  return found->second;
}

std::string count_of(std::uint64_t count, std::string_view noun) {
  // Only a count of exactly 1 goes without the "s": "1 file", but "0 files" and "2 files".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// For a command line that cannot be carried out as written. Returns the exit status so that
// handlers can report and leave in one statement.
int usage_error(std::ostream& err, std::string_view problem) {
  err << "brackwen-release: " << problem << "\n" << kUsage;
  return 2;
}

// For an operation that was understood but failed; the usage text would not help here and is left
// out.
int failure(std::ostream& err, std::string_view message) {
  err << "brackwen-release: " << message << "\n";
  return 1;
}

// Matches the exact lower-case names. An empty result lets run_pack quote the rejected text in its
// message.
std::optional<zip::ZipMethod> method_named(std::string_view name) {
  if (name == "deflate") return zip::ZipMethod::deflate;
  if (name == "zstd") return zip::ZipMethod::zstd;
  if (name == "stored") return zip::ZipMethod::stored;
  return std::nullopt;
}

int run_pack(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(
      arguments, {"--version", "--executable", "--method", "--out", "--url", "--manifest"});
  if (!parsed) return usage_error(err, parsed.error());
  if (parsed->positional.size() > 1) {
    return usage_error(err, "unexpected argument '" + parsed->positional[1] + "'");
  }
  PackOptions options;
  // Without --method, the default in PackOptions stays in force.
  if (const auto method = option(*parsed, "--method")) {
    const auto named = method_named(*method);
    if (!named) return usage_error(err, "unknown method '" + *method + "' (deflate, zstd or stored)");
    options.method = *named;
  }
  // An absent option stays an empty optional, which pack_release reads as a request for its
  // default. An empty --url value is still a value, and pack_release refuses it.
  options.out_dir = option(*parsed, "--out");
  options.url = option(*parsed, "--url");
  if (const auto manifest = option(*parsed, "--manifest")) options.manifest = *manifest;
  const auto version = option(*parsed, "--version");
  const auto executable = option(*parsed, "--executable");
  if (parsed->positional.empty()) return usage_error(err, "pack needs BUILD_DIR");
  if (!version) return usage_error(err, "pack needs --version");
  if (!executable) return usage_error(err, "pack needs --executable");
  options.build_dir = parsed->positional[0];
  options.version = *version;
  options.executable = *executable;

  auto report = pack_release(options);
  if (!report) return failure(err, report.error());
  // The byte count is the total before compression; the size on the next line is that of the ZIP
  // file.
  out << "Packed " << count_of(report->file_count, "file") << " (" << count_of(report->content_bytes, "byte")
      << ") into "
      << store::path_display_text(report->package_path) << "\n"
      << "  size " << report->package_size << ", sha256 " << report->package_sha256 << "\n"
      << "Release " << options.version << (report->replaced_release ? " updated in place" : " added")
      << " as the first of " << report->release_count << " in "
      << store::path_display_text(report->manifest_path) << "\n";
  // Only a note: both files are in place by now, so the status remains 0.
  if (!report->url_reaches_package) {
    out << "Note: the manifest names the package as " << report->url
        << ", which does not lead from the manifest's directory to where it was written; move it"
           " there before publishing, or pack again with --url.\n";
  }
  return 0;
}

// Gathers problems from up to three checks and reports them together. A check that cannot be
// carried out at all ends the run through failure(), while a check that finds something wrong adds
// to the list.
int run_verify(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(arguments, {"--public-key", "--installer"});
  if (!parsed) return usage_error(err, parsed.error());
  if (parsed->positional.empty() || parsed->positional.size() > 2) {
    return usage_error(err, "verify needs MANIFEST and at most one PACKAGE");
  }
  const std::filesystem::path manifest = parsed->positional[0];
  std::optional<std::filesystem::path> package_file;
  if (parsed->positional.size() == 2) package_file = parsed->positional[1];

  std::vector<std::string> problems;
  if (const auto public_key = option(*parsed, "--public-key")) {
    auto signature = check_manifest_signature(manifest, *public_key);
    if (!signature) return failure(err, signature.error());
    // A signature with problems still has its sequence and expiry printed, but under a heading
    // that marks them as unverified.
    out << (signature->problems.empty() ? "Signature OK: " : "Unverified manifest: ") << "sequence "
        << (signature->sequence ? std::to_string(*signature->sequence) : std::string("none")) << ", "
        << (signature->expires ? "expires " + *signature->expires : "no expiry") << "\n";
    // Moves the list out of signature, so it has to follow the test of signature->problems above.
    // The package is still verified when this list is not empty, so one run shows both kinds of
    // problem.
    problems = std::move(signature->problems);
  }
  auto report = verify_release(manifest, package_file);
  if (!report) return failure(err, report.error());
  problems.insert(problems.end(), report->problems.begin(), report->problems.end());
  if (const auto installer = option(*parsed, "--installer")) {
    auto installer_problems = verify_launcher_installer(manifest, *installer);
    if (!installer_problems) return failure(err, installer_problems.error());
    problems.insert(problems.end(), installer_problems->begin(), installer_problems->end());
  }
  const std::string package = store::path_display_text(report->package_path);
  // The list is empty only if the release check and the requested optional checks found nothing.
  if (problems.empty()) {
    out << "OK: " << package << " matches release " << report->version << " ("
        << count_of(report->listed_files, "file") << " verified)\n";
    return 0;
  }
  for (const std::string& problem : problems) out << "problem: " << problem << "\n";
  out << count_of(problems.size(), "problem") << " found in release " << report->version;
  // The report may carry no package path, in which case the empty brackets are left out.
  if (!package.empty()) out << " (" << package << ")";
  out << "\n";
  // The same status as failure(), but the findings went to out because they are the result that
  // was asked for.
  return 1;
}

int run_keygen(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(arguments, {"--out"});
  if (!parsed) return usage_error(err, parsed.error());
  if (!parsed->positional.empty()) {
    return usage_error(err, "unexpected argument '" + parsed->positional[0] + "'");
  }
  const auto key_path = option(*parsed, "--out");
  if (!key_path) return usage_error(err, "keygen needs --out");
  auto public_key = generate_signing_key_file(*key_path);
  if (!public_key) return failure(err, public_key.error());
  // The public key stands alone on its line, without a label, so that a script can capture it. The
  // private key goes to the file and is not printed.
  out << *public_key << "\n";
  return 0;
}

int run_sign(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(arguments, {"--key", "--sequence", "--expires"});
  if (!parsed) return usage_error(err, parsed.error());
  if (parsed->positional.size() != 1) return usage_error(err, "sign needs one MANIFEST");
  SignOptions options;
  options.manifest = parsed->positional[0];
  // Uses the values of each --key given, unlike the other options here, where the last one wins.
  for (const std::string& key : option_values(*parsed, "--key")) options.keys.emplace_back(key);
  if (options.keys.empty()) return usage_error(err, "sign needs --key");
  if (const auto sequence = option(*parsed, "--sequence")) {
    std::uint64_t value = 0;
    const char* end = sequence->data() + sequence->size();
    const auto [stop, error] = std::from_chars(sequence->data(), end, value);
    // Accepts only a complete unsigned 64-bit decimal number. "-1" and the empty text fail to
    // parse, "12x" stops before the end, and 18446744073709551616 is out of range by one.
    if (error != std::errc() || stop != end || sequence->empty()) {
      return usage_error(err, "--sequence must be a non-negative integer");
    }
    options.sequence = value;
  }
  // Passed on as text; sign_manifest deals with its format and with the default when it is absent.
  options.expires = option(*parsed, "--expires");
  auto report = sign_manifest(options);
  if (!report) return failure(err, report.error());
  // The manifest has been signed by this point, so a past expiry gives a warning on err and the
  // command still succeeds.
  if (report->expiry_passed) {
    err << "brackwen-release: warning: the expiry " << report->expires
        << " has passed; launchers will refuse this manifest\n";
  }
  out << "Signed " << store::path_display_text(options.manifest) << " as sequence " << report->sequence
      << ", expiring " << report->expires << "; signature in "
      << store::path_display_text(report->signature_path) << "\n";
  return 0;
}

}  // namespace

// Expects the arguments without the program's name, so the first one is the command. The handlers
// receive the whole list and skip that first element themselves.
int run_release_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) return usage_error(err, "a command is needed");
  const std::string& command = arguments[0];
  // Help that was asked for is a success and goes to out, unlike the same text after a usage
  // error.
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return 0;
  }
  if (command == "pack") return run_pack(arguments, out, err);
  if (command == "verify") return run_verify(arguments, out, err);
  if (command == "keygen") return run_keygen(arguments, out, err);
  if (command == "sign") return run_sign(arguments, out, err);
  return usage_error(err, "unknown command '" + command + "'");
}

}  // namespace brackwen::release
