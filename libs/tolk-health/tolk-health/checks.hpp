#pragma once
// The closed sets a health check is made of: the five categories a Mac is graded in and
// the three outcomes of one check. A category's position is its index: it fixes its weight,
// the order of categories in every score and the order in which they are scored.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolk::health {

enum class Category : std::uint8_t { Security = 0, Updates = 1, Performance = 2, Backups = 3, Network = 4 };
inline constexpr std::array<Category, 5> kCategories{Category::Security, Category::Updates, Category::Performance,
                                                     Category::Backups, Category::Network};

enum class CheckStatus : std::uint8_t { Pass = 0, Warn = 1, Fail = 2 };

constexpr std::size_t index_of(Category c) { return static_cast<std::size_t>(c); }
// 30, 25, 20, 15, 10: earlier categories weigh more.
constexpr unsigned weight(Category c) { return 30 - 5 * static_cast<unsigned>(c); }
// 100, 50, 0.
constexpr unsigned points(CheckStatus s) { return 100 - 50 * static_cast<unsigned>(s); }

// "security", "updates", "performance", "backups", "network"; the same text is the scan
// type its scanner stores rows under.
std::string_view to_string(Category c);
// Exactly one of the five names, in lower case; anything else is none.
std::optional<Category> category_from_string(std::string_view name);
// "pass", "warn", "fail".
std::string_view to_string(CheckStatus s);
// Exactly "pass" or "warn"; every other text, in any letter case, is a failed check: a check
// that cannot say it passed has not.
CheckStatus status_from_text(std::string_view text);

}  // namespace tolk::health
