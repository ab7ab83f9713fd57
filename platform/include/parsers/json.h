#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zyl/error.h"

// Atomic JSON files: the main file, "<path>.backup" (the last main file that parsed) and
// "<path>.tmp" (the new text while a save runs). Files are created with mode 0600.
// Nothing here throws; every failure is logged and returned.
namespace zyl::parser {

// The deepest nesting of arrays and objects taken from outside input.
constexpr int kJsonMaxDepth = 64;

// Parses JSON from outside input (files, replies, messages): Ok, or FormatError for text
// that is not JSON or nests arrays and objects deeper than kJsonMaxDepth (logged).
// `doc` changes only on success.
zyl::ErrorE JSON_parse(std::string_view text, nlohmann::json& doc);

// Reads the main file, or else the backup. Ok when either parsed; otherwise the main
// file's failure. `doc` changes only on success.
zyl::ErrorE JSON_load(const std::filesystem::path& path, nlohmann::json& doc);

// Reads exactly one file: Ok, ItemDoesNotExist, ReadError (also for an empty file) or FormatError.
zyl::ErrorE JSON_load_internal(const std::filesystem::path& path, nlohmann::json& doc);

// Copies the main file to the backup through a temporary file and a rename. A main
// file that does not parse is not copied (FormatError), so the last good backup stays.
// Ok, ItemDoesNotExist, ReadError, FormatError, PermissionError or WriteError.
zyl::ErrorE JSON_backup_create(const std::filesystem::path& path);

// Backs up the current file, then writes the document (4-space indent, no final newline)
// to the temporary file, syncs it, renames it over the main file and syncs the directory.
zyl::ErrorE JSON_save(const std::filesystem::path& path, const nlohmann::json& doc);

// JSON_save without the backup step: the backup stays as it is (for a current file whose
// owner knows it does not parse and has kept its text).
zyl::ErrorE JSON_save_keeping_backup(const std::filesystem::path& path, const nlohmann::json& doc);

}  // namespace zyl::parser
