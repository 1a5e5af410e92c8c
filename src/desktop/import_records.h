// The records the settings import hands to the web interface, the helpers every reader shares, and the
// reader of Outlook signature folders. Nothing here writes: the readers only read and convert.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vn::desktop {

// Bounds for every file the import reads: a hostile profile cannot swell the scan.
inline constexpr std::size_t kImportTextLimit = std::size_t(16) << 20;
// A picture larger than this keeps its reference instead of being inlined.
inline constexpr std::size_t kInlinePictureLimit = 307200;
// The data URLs one signature may hold together; references past it keep their text as written.
inline constexpr std::size_t kInlineTotalLimit = std::size_t(4) << 20;

// What one scan's answer may hold, all sources together, as the pictures of one signature are bounded.
inline constexpr std::size_t kImportAnswerLimit = std::size_t(4) << 20;

// What a scan may still hand over. An item whose text does not fit in what is left is left out, and the
// reader marks its source as cut (`import_source`'s "cut"); later, smaller items may still fit.
class ImportBudget {
public:
    explicit ImportBudget(std::size_t bytes = kImportAnswerLimit) : left_(bytes) {}
    // Appends the item to `list` when it fits; else sets `cut`.
    void add(json& list, json item, bool& cut);
    // Whether an item holding this much text could still fit: one that cannot is not even built.
    bool may_fit(std::size_t text_bytes) const { return text_bytes < left_; }

private:
    std::size_t left_;
};

// Where the programs keep their data: the environment's APPDATA and HOME, none when unset or not UTF-8.
struct ImportHome {
    std::optional<std::filesystem::path> appdata;
    std::optional<std::filesystem::path> home;
    static ImportHome from_environment();
};

// {"actions","conditions","enabled","match","name","partial"}; "match" is "any" for match_any.
json import_rule_value(std::string name, bool enabled, bool match_any, json conditions, json actions, bool partial);
// "cut": true is added only for a source whose items did not all fit in the scan's answer.
json import_source(std::string_view app, json signatures, json rules, json categories, bool cut = false);

// The "name" member when it is text, else "": the sort key of an item.
std::string import_item_name(const json& item);

// The content of an HTML document's body, trimmed; the whole text when no body range is found.
std::string html_body_content(std::string_view text);

// The decoded last segment of a Thunderbird or Apple Mail folder URL ("+" kept, cut at a raw "&").
std::string folder_name_from_url(std::string_view url);

// Signature file bytes as text: a byte-order mark (and a second one right behind it) names UTF-8 or
// UTF-16; without one valid UTF-8 stands, anything else is windows-1252.
std::string decode_signature_text(std::string_view bytes);

// Replaces each src="..." naming a picture inside `folder` by a data URL, up to kInlineTotalLimit of them
// together; a picture named many times is read once.
std::string inline_signature_pictures(std::string_view html, const std::filesystem::path& folder);

// The signature of each *.htm file of an Outlook signature folder, in listing order, as far as the budget
// (a bound of its own when none is given) takes them; `cut` tells whether one was left out.
json scan_outlook_signatures(const std::filesystem::path& folder, ImportBudget* budget = nullptr, bool* cut = nullptr);

// Whole file as bytes when it is a regular file within the import bound whose real path lies inside
// `root` (the program's folder the reader was pointed at); none otherwise, so a link cannot bring in a
// file from elsewhere.
std::optional<std::string> read_import_file(const std::filesystem::path& path, const std::filesystem::path& root,
                                            std::size_t limit = kImportTextLimit);

}  // namespace vn::desktop
