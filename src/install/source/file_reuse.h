#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "install/stage/stage_ledger.h"
#include "records/manifest_records.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// An entry of the new package whose listed size and digest equal those of a file of the
// installed record: its bytes can be copied from the installed tree instead of unpacked.
struct ReuseCandidate {
  size_t entry = 0;  // index in the archive's directory
  std::string key;   // relative_path_key of the entry's name
  std::string sha256;
  std::filesystem::path source;  // the installed file
};

// The installed version's files by listed size and digest (the identity that makes two files
// interchangeable), with where each stands. Empty when nothing is installed or the install record
// cannot be read; files the record lists without a size are left out.
using InstalledFiles = std::map<std::pair<uint64_t, std::string>, std::filesystem::path>;
InstalledFiles installed_files();

// True when a file of the list, by size and digest, is also an installed file.
bool shares_installed_files(const std::vector<manifest::ReleaseFile>& files,
                            const InstalledFiles& installed);

// The candidates among `entries` for the release listing `files`, matched against the installed
// files. None when a listed file has no size; an entry whose path appears twice in the package is
// always unpacked.
std::vector<ReuseCandidate> find_reusable_entries(const std::vector<zip::ZipEntry>& entries,
                                                  const std::vector<manifest::ReleaseFile>& files,
                                                  const InstalledFiles& installed);

// Copies each candidate into `stage` under its entry's name, with the permissions unpacking
// would give it (a clone or, where the execute bits agree, a hard link to the installed file when
// the file system has no clones), and reads the copy back: only a copy with the listed digest is
// placed in the ledger, with that digest. A copy that fails or differs (an installed file damaged
// since) is removed and given up, so the entry is unpacked from the package instead. Candidates
// some other pass has claimed are left alone.
void stage_reused_files(const std::filesystem::path& stage,
                        const std::vector<zip::ZipEntry>& entries,
                        const std::vector<ReuseCandidate>& candidates, StageLedger& ledger);

}  // namespace brackwen::install
