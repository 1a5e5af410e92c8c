/*
 * Collects one scan's answer by running the Outlook, Thunderbird and Apple Mail readers in turn
 * against a single ImportBudget. Because they share it, text taken by an earlier program leaves
 * less for the later ones. A stop noticed between steps discards what was gathered instead of
 * returning part of it.
 */
#include "desktop/import_scan.h"

#include <algorithm>

#include "common/text_case.h"
#include "desktop/import_apple.h"
#include "desktop/import_thunderbird.h"

namespace vn::desktop {

// Only a stop makes the other overload return none, and this predicate never asks for one, so the
// optional holds a value here.
json scan_import_sources(const ImportHome& home) { return *scan_import_sources(home, [] { return false; }); }

std::optional<json> scan_import_sources(const ImportHome& home, const std::function<bool()>& stopping) {
    ImportBudget budget;
    json sources = json::array();
    if (home.appdata) {
        bool cut = false;
        json signatures = scan_outlook_signatures(*home.appdata / "Microsoft" / "Signatures", &budget, &cut);
        std::vector<std::pair<std::string, json>> keyed;
        for (json& s : signatures) keyed.emplace_back(lower_case_full(import_item_name(s)), std::move(s));
        // The budget has already chosen by listing order; sorting only arranges what was kept.
        // Being stable, it leaves names that differ only in case in that order.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        json sorted = json::array();
        for (auto& [key, s] : keyed) sorted.push_back(std::move(s));
        if (!sorted.empty() || cut)
            sources.push_back(import_source("outlook", std::move(sorted), json::array(), json::array(), cut));
    }
    if (stopping()) return std::nullopt;
    for (const auto& profile : find_thunderbird_profiles(home, stopping)) {
        if (stopping()) return std::nullopt;
        json source = scan_thunderbird(profile, &budget);
        if (!source["signatures"].empty() || !source["rules"].empty() || !source["categories"].empty() ||
            source.contains("cut"))
            sources.push_back(std::move(source));
    }
    if (stopping()) return std::nullopt;
    if (auto apple = scan_apple_mail(home, &budget);
        apple && (!(*apple)["signatures"].empty() || !(*apple)["rules"].empty() || apple->contains("cut")))
        sources.push_back(std::move(*apple));
    return sources;
}

}  // namespace vn::desktop
