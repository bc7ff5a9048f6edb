#include "relay/websocket/alive_sweep.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace tiervale::relay {
namespace {

using namespace std::chrono_literals;

struct Owner : Swept {
  int calls = 0;
  void sweptDue() override { ++calls; }
};

// Runs the context long enough for a few sweeps.
void sweepFor(boost::asio::io_context& io, std::chrono::milliseconds ms) {
  io.restart();
  io.run_for(ms);
}

TEST(AliveSweep, TellsTheDueOnceAndOnlyThemAfterRemovalsReorderItsList) {
  boost::asio::io_context io;
  AliveSweep sweep(io.get_executor());
  std::vector<std::shared_ptr<Owner>> owners;
  for (int i = 0; i < 5; i++) {
    owners.push_back(std::make_shared<Owner>());
    sweep.add(*owners.back());
  }
  // Removing the first and a middle one moves others into their places.
  sweep.remove(owners[0].get());
  sweep.remove(owners[2].get());
  const auto past = Swept::Clock::now() - 1s;
  for (auto& o : owners) o->setDue(past);
  owners[4]->setDue(Swept::Clock::now() + 1h);
  sweep.start();
  sweepFor(io, AliveSweep::kStep * 3);
  EXPECT_EQ(owners[0]->calls, 0);
  EXPECT_EQ(owners[2]->calls, 0);
  // A due time passed is told once: it is reset to never until its owner sets another.
  EXPECT_EQ(owners[1]->calls, 1);
  EXPECT_EQ(owners[3]->calls, 1);
  EXPECT_EQ(owners[4]->calls, 0);

  owners[3]->setDue(past);
  sweepFor(io, AliveSweep::kStep * 2);
  EXPECT_EQ(owners[1]->calls, 1);
  EXPECT_EQ(owners[3]->calls, 2);
  sweep.stop();
  for (auto& o : owners) sweep.remove(o.get());
}

}  // namespace
}  // namespace tiervale::relay
