// The documents an admin reads follow the one table of settings in src/run/settings.h:
// the admin's guide's table, the example file and the manual page name every
// setting, in its order, as required or optional, with its range and default.
#include "run/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The part of `text` from the line `heading` to the next heading of the same level.
std::string section(const std::string& text, const std::string& heading) {
  const auto begin = text.find("\n" + heading + "\n");
  if (begin == std::string::npos) return {};
  const std::string level = heading.substr(0, heading.find(' ') + 1);
  const auto end = text.find("\n" + level, begin + heading.size() + 1);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string without_backticks(std::string text) {
  std::erase(text, '`');
  return text;
}

std::vector<std::string> table_keys() {
  std::vector<std::string> keys;
  for (const auto& row : setting_rows)
    keys.emplace_back(row.key);
  return keys;
}

// What the documents say of a setting with a range: "0 to 86400".
std::string range_of(const SettingRow& row) {
  return std::to_string(row.minimum) + " to " + std::to_string(row.maximum);
}

TEST(SettingsDocs, TheGuidesTableIsTheSettingsTable) {
  std::vector<std::string> keys;
  for (const auto& line :
       lines_of(section(source_file("docs/admin-guide.md"), "## Configuration"))) {
    if (!line.starts_with("| `")) continue;
    const auto key_end = line.find('`', 3);
    const std::string key = line.substr(3, key_end - 3);
    keys.push_back(key);
    const auto row = std::ranges::find(setting_rows, key, &SettingRow::key);
    if (row == setting_rows.end()) continue; // the list comparison below names it
    const auto cells = line.find(" | ");
    const std::string name_cell = line.substr(0, cells);
    const std::string meaning = without_backticks(line.substr(cells + 3));
    EXPECT_EQ(name_cell.ends_with(" (optional)"), row->need == SettingNeed::optional) << line;
    EXPECT_NE(meaning.find(row->meaning), std::string::npos) << "the guide's " << key << " row";
    if (row->type == SettingType::seconds) {
      EXPECT_NE(meaning.find(range_of(*row)), std::string::npos) << line;
    }
    if (row->default_value) {
      EXPECT_NE(meaning.find("default " + std::to_string(*row->default_value)), std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(keys, table_keys());
}

TEST(SettingsDocs, TheExampleFileShowsEverySettingOptionalOnesCommentedOut) {
  std::vector<std::string> keys;
  for (const auto& line : lines_of(source_file("config/quorvane.toml.example"))) {
    const bool commented = line.starts_with("# ");
    const std::string assignment = commented ? line.substr(2) : line;
    const auto equals = assignment.find(" = ");
    if (equals == std::string::npos ||
        assignment.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != equals)
      continue;
    const std::string key = assignment.substr(0, equals);
    keys.push_back(key);
    const auto row = std::ranges::find(setting_rows, key, &SettingRow::key);
    if (row == setting_rows.end()) continue;
    EXPECT_EQ(commented, row->need == SettingNeed::optional) << line;
    if (row->default_value) {
      EXPECT_EQ(assignment.substr(equals + 3), std::to_string(*row->default_value)) << line;
    }
  }
  EXPECT_EQ(keys, table_keys());
}

TEST(SettingsDocs, TheManualPageDescribesEverySetting) {
  const std::string settings = section(source_file("docs/quorvane.1.scd"), "# SETTINGS");
  const auto lines = lines_of(settings);
  // "... these keys, all strings but *retry_seconds*:" names the settings that are no string.
  std::vector<std::string> not_strings, expected_not_strings;
  for (const auto& row : setting_rows) {
    if (row.type == SettingType::seconds) expected_not_strings.emplace_back(row.key);
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (const auto but = line.find("all strings but "); but != std::string::npos) {
      for (auto at = line.find('*', but); at != std::string::npos; at = line.find('*', at + 1)) {
        const auto end = line.find('*', at + 1);
        not_strings.push_back(line.substr(at + 1, end - at - 1));
        at = end;
      }
    }
    if (!line.starts_with("*") || i + 1 == lines.size() || !lines[i + 1].starts_with("\t"))
      continue;
    // A term line names one setting or several ("*a*, *b*"); its text is the tab-indented
    // lines under it.
    std::string text;
    for (std::size_t j = i + 1; j < lines.size() && lines[j].starts_with("\t"); ++j)
      text += lines[j].substr(1) + " ";
    for (auto at = line.find('*'); at != std::string::npos; at = line.find('*', at + 1)) {
      const auto end = line.find('*', at + 1);
      const std::string key = line.substr(at + 1, end - at - 1);
      at = end;
      keys.push_back(key);
      const auto row = std::ranges::find(setting_rows, key, &SettingRow::key);
      if (row == setting_rows.end()) continue;
      EXPECT_EQ(line.ends_with(" (optional)"), row->need == SettingNeed::optional) << line;
      if (row->type == SettingType::seconds) {
        EXPECT_NE(text.find("from " + range_of(*row)), std::string::npos) << text;
      }
      if (row->default_value) {
        EXPECT_NE(text.find(std::to_string(*row->default_value) + " by default"), std::string::npos)
            << text;
      }
    }
  }
  EXPECT_EQ(keys, table_keys());
  EXPECT_EQ(not_strings, expected_not_strings);
}

} // namespace
} // namespace quorvane
