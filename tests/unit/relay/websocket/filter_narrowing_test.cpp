#include "relay/websocket/filter_narrowing.h"

#include <gtest/gtest.h>

namespace tiervale::relay {
namespace {

const std::string kReader(64, 'b');

nostr::Filter kindsFilter(std::vector<int64_t> kinds) {
  nostr::Filter f;
  f.kinds = std::move(kinds);
  return f;
}

// A reader rule: kind 1059 only for an authenticated reader, narrowed to its own key.
RuleResult ownWrapsOnly(const util::Context&, nostr::Filter& f, const std::string& key) {
  if (!f.kinds || std::find(f.kinds->begin(), f.kinds->end(), 1059) == f.kinds->end()) return {};
  if (key.empty()) return {true, "auth-required: for the recipient only"};
  f.tags["p"] = {key};
  return {};
}

TEST(NarrowFilters, ReaderRulesRunFirstAndSeeTheKey) {
  RelayConfig config;
  config.narrowFilterForReader.push_back(ownWrapsOnly);
  std::vector<std::string> order;
  config.narrowFilterForReader.push_back([&](const util::Context&, nostr::Filter&, const std::string&) {
    order.push_back("reader");
    return RuleResult{};
  });
  config.overwriteFilter.push_back([&](const util::Context&, nostr::Filter& f) {
    order.push_back("overwrite");
    // An overwrite sees the narrowed filter.
    if (f.tags.count("p")) f.limit = 10;
  });
  config.rejectFilter.push_back([&](const util::Context&, const nostr::Filter&) {
    order.push_back("rule");
    return RuleResult{};
  });
  NarrowedFilters out = narrowFilters(config, util::Context::background(), kReader, {kindsFilter({1059})});
  ASSERT_FALSE(out.refusal);
  ASSERT_EQ(out.queries.size(), 1u);
  EXPECT_EQ(out.queries[0].tags.at("p"), std::vector<std::string>{kReader});
  EXPECT_EQ(out.queries[0].limit, 10);
  EXPECT_EQ(order, (std::vector<std::string>{"reader", "overwrite", "rule"}));
}

TEST(NarrowFilters, RefusalsSayWhoseTheyAre) {
  RelayConfig config;
  config.narrowFilterForReader.push_back(ownWrapsOnly);
  config.rejectFilter.push_back([](const util::Context&, const nostr::Filter& f) {
    return f.search.empty() ? RuleResult{} : RuleResult{true, "search is not supported"};
  });
  nostr::Filter search = kindsFilter({1});
  search.search = "x";
  struct Case {
    std::string_view name;
    std::string reader;
    std::vector<nostr::Filter> sent;
    std::optional<std::string> refusal;
    bool byReader;
    size_t queries;
  } cases[] = {
      {"wraps before AUTH, after a plain filter", "", {kindsFilter({1}), kindsFilter({1, 1059})},
       "auth-required: for the recipient only", true, 0},
      {"wraps after AUTH", kReader, {kindsFilter({1059}), kindsFilter({1})}, std::nullopt, false, 2},
      {"a filter rule's refusal", kReader, {search}, "search is not supported", false, 0},
      {"no kinds, before AUTH: left to the audience rules", "", {nostr::Filter{}}, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NarrowedFilters out = narrowFilters(config, util::Context::background(), c.reader, c.sent);
    EXPECT_EQ(out.refusal, c.refusal);
    EXPECT_EQ(out.byReaderRule, c.byReader);
    EXPECT_EQ(out.queries.size(), c.queries);
  }
}

TEST(NarrowFilters, ReaderRuleMayDropAFilter) {
  RelayConfig config;
  config.narrowFilterForReader.push_back([](const util::Context&, nostr::Filter& f, const std::string& key) {
    if (key.empty()) f.limit = -1;
    return RuleResult{};
  });
  EXPECT_TRUE(narrowFilters(config, util::Context::background(), "", {nostr::Filter{}}).queries.empty());
  EXPECT_EQ(narrowFilters(config, util::Context::background(), kReader, {nostr::Filter{}}).queries.size(), 1u);
}

}  // namespace
}  // namespace tiervale::relay
