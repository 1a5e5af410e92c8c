#include "desktop/import_scan.h"

#include <algorithm>

#include "common/text_case.h"
#include "desktop/import_apple.h"
#include "desktop/import_thunderbird.h"

namespace vn::desktop {

json scan_import_sources(const ImportHome& home) {
    json sources = json::array();
    if (home.appdata) {
        json signatures = scan_outlook_signatures(*home.appdata / "Microsoft" / "Signatures");
        std::vector<std::pair<std::string, json>> keyed;
        for (json& s : signatures) keyed.emplace_back(lower_case_full(import_item_name(s)), std::move(s));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        json sorted = json::array();
        for (auto& [key, s] : keyed) sorted.push_back(std::move(s));
        if (!sorted.empty()) sources.push_back(import_source("outlook", std::move(sorted), json::array(), json::array()));
    }
    for (const auto& profile : find_thunderbird_profiles(home)) {
        json source = scan_thunderbird(profile);
        if (!source["signatures"].empty() || !source["rules"].empty() || !source["categories"].empty())
            sources.push_back(std::move(source));
    }
    if (auto apple = scan_apple_mail(home); apple && (!(*apple)["signatures"].empty() || !(*apple)["rules"].empty()))
        sources.push_back(std::move(*apple));
    return sources;
}

}  // namespace vn::desktop
