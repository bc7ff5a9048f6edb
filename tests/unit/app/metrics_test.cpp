/*
 * Asks the health and metrics routes for replies in process, with no server: requests are built by
 * hand, looked up in a router by path and passed to the handler found. The fixture gives each test
 * a new directory for its store and membership file, and a registry of its own. A test opens and
 * closes the store itself, so the same registered routes can be asked before, during and after the
 * time it is open.
 */
#include "app/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tiervale::app {
namespace {

relay::HttpRequest get(std::string path, std::string method = "GET") {
  relay::HttpRequest r;
  r.method = std::move(method);
  r.path = r.target = std::move(path);
  return r;
}

class MetricsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiervale-metrics-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_.Path = (dir_ / "db").string();
    whitelist_ = std::make_unique<Whitelist>((dir_ / "users.json").string(), std::string(64, 'a'));
    ASSERT_TRUE(whitelist_->loadWhitelist().ok());
  }
  void TearDown() override {
    db_.Close();
    std::filesystem::remove_all(dir_);
  }
  // The router is asked by path alone, so refusing a method such as POST is left to the handler.
  // The result may refer to last_, which the next handled request overwrites; read it before
  // calling again.
  const relay::HttpResponse& answer(const relay::HttpRequest& r) {
    const relay::HttpHandler* h = router_.find(r.path);
    if (!h) return notFound_;
    last_ = (*h)(r);
    return last_;
  }

  std::filesystem::path dir_;
  notehold::LMDBBackend db_;
  std::unique_ptr<Whitelist> whitelist_;
  prometheus::Registry registry_;
  AppMetrics metrics_{registry_};
  relay::Router router_;
  relay::HttpResponse last_, notFound_ = relay::errorReply(404, "404 page not found");
};

TEST_F(MetricsRoutes, HealthFollowsTheStore) {
  registerMetricsRoutes(router_, {registry_, metrics_, db_, *whitelist_, {}, {}});
  EXPECT_EQ(answer(get("/healthz")).status, 503) << "the store is not open yet";
  EXPECT_EQ(last_.body, "store unavailable: store is not open\n");
  ASSERT_TRUE(db_.Init().ok());
  EXPECT_EQ(answer(get("/healthz")).status, 200);
  EXPECT_EQ(last_.body, "ok");
  EXPECT_EQ(answer(get("/healthz", "HEAD")).status, 200);
  EXPECT_EQ(answer(get("/healthz", "POST")).status, 404);
  db_.Close();
  EXPECT_EQ(answer(get("/healthz")).status, 503);
}

TEST_F(MetricsRoutes, ScrapeReadsSizesAndMembersThen) {
  ASSERT_TRUE(db_.Init().ok());
  registerMetricsRoutes(router_, {registry_, metrics_, db_, *whitelist_, {}, {}});
  profileLookupObserver(metrics_)(ProfileSource::Remote);
  // A batch of 3 requests lies above the bucket bound 2 and within 4; its 2 ms are 0.002 s, above
  // 0.001 and within 0.0025. Each pair of lines below pins the value between two bounds.
  writeBatchObserver(metrics_)({3, std::chrono::milliseconds(2)});

  const relay::HttpResponse& r = answer(get("/metrics"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at(0).second, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"tiervale_members 1\n",
                           "tiervale_store_map_size_bytes 274877906944\n",
                           "tiervale_profile_lookups_total{outcome=\"remote\"} 1\n",
                           "tiervale_profile_lookups_total{outcome=\"none\"} 0\n",
                           "tiervale_store_write_batch_requests_count 1\n",
                           "tiervale_store_write_batch_requests_bucket{le=\"4\"} 1\n",
                           "tiervale_store_write_batch_requests_bucket{le=\"2\"} 0\n",
                           "tiervale_store_commit_duration_seconds_bucket{le=\"0.001\"} 0\n",
                           "tiervale_store_commit_duration_seconds_bucket{le=\"0.0025\"} 1\n"})
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  EXPECT_EQ(r.body.find("tiervale_store_used_bytes 0\n"), std::string::npos) << r.body;

  EXPECT_EQ(answer(get("/metrics", "POST")).status, 404);
  EXPECT_EQ(answer(get("/")).status, 404);
  EXPECT_EQ(answer(get("/metrics/")).status, 404);
}

}  // namespace
}  // namespace tiervale::app
