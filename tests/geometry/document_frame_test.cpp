// The document's time and frame rate as the module reads them through the
// bench's service table (the module-layer tests' host, loaded into the
// linked module code).
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "c4d_tools.h"
#include "host/scene.h"
#include "layer_host.h"

namespace {

// A fresh document for each case; the layer fixture checks that no
// container stays alive and the host saw no fault.
class DocumentFrameTest : public layer::LayerTest {
 protected:
  void SetUp() override {
    doc_ = scene_.new_document();
    LayerTest::SetUp();
  }
  void TearDown() override {
    LayerTest::TearDown();
    scene_.delete_document(doc_);
  }

  host::Container& data() { return scene_.document_data(doc_); }
  std::int32_t current_frame() {
    const FrameTime time = document_time(doc_);
    return frame_of_time(time, static_cast<float>(document_fps(doc_)));
  }

  host::Scene& scene_ = host_.scene();
  HostDocument* doc_ = nullptr;
};

TEST_F(DocumentFrameTest, ReadsTheStoredTimeAndRate) {
  scene_.set_time(doc_, {3.5f, 2.0f});
  scene_.set_frame_rate(doc_, 24);
  const FrameTime time = document_time(doc_);
  EXPECT_EQ(time.numerator, 3.5f);
  EXPECT_EQ(time.denominator, 2.0f);
  EXPECT_EQ(document_fps(doc_), 24);
  EXPECT_EQ(current_frame(), 42);  // floor(24 * 3.5) / 2
}

TEST_F(DocumentFrameTest, EachReadMakesAndDestroysItsOwnContainer) {
  scene_.set_time(doc_, {1.0f, 1.0f});
  document_time(doc_);
  document_fps(doc_);
  const std::vector<std::string> want = {
      entry::container_init::name,     entry::document_get_data::name,
      entry::container_find::name,     entry::container_get_time::name,
      entry::container_free::name,     entry::container_init::name,
      entry::document_get_data::name,  entry::container_find::name,
      entry::container_get_long::name, entry::container_free::name};
  EXPECT_EQ(trace_.names(), want);

  // Both reads: a container with id -1, filled with 0 as the second
  // argument, asked for the id and destroyed before the call returns.
  const auto& calls = trace_.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (const int first : {0, 5}) {
    const host::TraceCall* c = &calls[first];
    const void* container = c[0].address(0);
    const std::int64_t id =
        first == 0 ? entry::DOCUMENT_DATA_TIME : entry::DOCUMENT_DATA_FRAME_RATE;
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(c[0].integer(1), -1);
    EXPECT_EQ(c[1].integer(1), 0);
    EXPECT_EQ(c[1].address(2), container);
    ASSERT_EQ(c[2].args.size(), 2u);
    EXPECT_EQ(c[2].address(0), container);
    EXPECT_EQ(c[2].integer(1), id);
    ASSERT_EQ(c[4].args.size(), 1u);
    EXPECT_EQ(c[4].address(0), container);
  }
  EXPECT_EQ(calls[3].address(1), calls[0].address(0));  // container_get_time(result, c, id)
  EXPECT_EQ(calls[3].integer(2), entry::DOCUMENT_DATA_TIME);
  ASSERT_EQ(calls[8].args.size(), 2u);
  EXPECT_EQ(calls[8].address(0), calls[5].address(0));
  EXPECT_EQ(calls[8].integer(1), entry::DOCUMENT_DATA_FRAME_RATE);
}

TEST_F(DocumentFrameTest, NothingIsKeptBetweenCalls) {
  scene_.set_time(doc_, {1.0f, 1.0f});
  scene_.set_frame_rate(doc_, 25);
  EXPECT_EQ(current_frame(), 25);
  scene_.set_time(doc_, {2.0f, 1.0f});
  EXPECT_EQ(current_frame(), 50);
  scene_.set_frame_rate(doc_, 10);
  EXPECT_EQ(current_frame(), 20);
  EXPECT_EQ(trace_.count<entry::container_init>(), 6);
  EXPECT_EQ(trace_.count<entry::container_free>(), 6);
}

TEST_F(DocumentFrameTest, AbsentTimeIsTimeZeroAndFrameZero) {
  data().erase(entry::DOCUMENT_DATA_TIME);
  scene_.set_frame_rate(doc_, 25);
  const FrameTime time = document_time(doc_);
  EXPECT_EQ(time.numerator, 0.0f);
  EXPECT_EQ(time.denominator, 1.0f);
  EXPECT_EQ(trace_.count<entry::container_get_time>(), 0);  // the default, not a read
  EXPECT_EQ(current_frame(), 0);
}

TEST_F(DocumentFrameTest, AbsentRateIsZeroAndFrameZero) {
  data().erase(entry::DOCUMENT_DATA_FRAME_RATE);
  scene_.set_time(doc_, {7.0f, 1.0f});
  EXPECT_EQ(document_fps(doc_), 0);
  EXPECT_EQ(trace_.count<entry::container_get_long>(), 0);
  EXPECT_EQ(current_frame(), 0);
}

TEST_F(DocumentFrameTest, StoredValuesEqualToTheDefaultsAreStillRead) {
  scene_.set_time(doc_, {0.0f, 1.0f});
  scene_.set_frame_rate(doc_, 0);
  document_time(doc_);
  document_fps(doc_);
  EXPECT_EQ(trace_.count<entry::container_get_time>(), 1);
  EXPECT_EQ(trace_.count<entry::container_get_long>(), 1);
}

TEST_F(DocumentFrameTest, TheFrameComesFromTheRoundedProduct) {
  scene_.set_time(doc_, {0.7f, 1.0f});
  scene_.set_frame_rate(doc_, 10);
  EXPECT_EQ(current_frame(), 7);
}

// Whole frames put into the document by the bench, read back by the
// module's own code: the frame itself wherever a pair of floats carries it,
// else the frame the handover names, nearer zero. The bench's own frame is
// exact either way.
TEST_F(DocumentFrameTest, AWholeFrameIsReadBackOrTheHandoverNamesTheFrameRead) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t two_24 = 1 << 24;
  enum class Carried { at_its_start, inside_it, not_at_all };
  // Small frames go over as frame / rate exactly. Past 2^24 the product
  // the module floors is a float, so an odd frame needs a denominator that
  // is not a power of two and a time a fraction into the frame. No pair
  // carries a frame just below a power of two 2^k from 2^25 on (the
  // 2^(k-24) - 1 frames below it, either sign): the float below 2^k * d is
  // at least 2^(k-24) * d below it. At 25 and 1000 frames per second,
  // 2^24 - 1 and 2^31 - 128 have no pair among those tried.
  auto expected = [&](std::int32_t frame, std::int32_t fps) {
    if (frame == max || frame == min + 1 || frame == 2 * two_24 - 1) return Carried::not_at_all;
    if ((frame == two_24 - 1 || frame == max - 127) && (fps == 25 || fps == 1000)) {
      return Carried::not_at_all;
    }
    if (frame == two_24 + 1 || frame == -two_24 - 1) return Carried::inside_it;
    return Carried::at_its_start;
  };
  for (const std::int32_t fps : {24, 25, 30, 1, 7, 1000}) {
    for (const std::int32_t frame : {0, 1, -1, two_24 - 1, two_24, two_24 + 1, -two_24 - 1,
                                     2 * two_24 - 1, max - 127, max, min + 1, min}) {
      SCOPED_TRACE("frame " + std::to_string(frame) + " at " + std::to_string(fps));
      scene_.set_frame_rate(doc_, fps);
      const host::FrameHandover handover = scene_.set_frame(doc_, frame);
      EXPECT_EQ(scene_.current_frame(doc_), frame);
      EXPECT_EQ(current_frame(), handover.frame_read);
      const Carried want = expected(frame, fps);
      EXPECT_EQ(handover.frame_read == frame, want != Carried::not_at_all);
      if (want == Carried::not_at_all) {
        // A frame nearer zero, and near.
        const std::int64_t by = std::int64_t{frame} - handover.frame_read;
        EXPECT_EQ(by > 0, frame > 0) << handover.frame_read;
        EXPECT_LT(std::abs(by), 256) << handover.frame_read;
        continue;
      }
      const bool at_start = static_cast<long double>(handover.time.numerator) * fps ==
                            static_cast<long double>(frame) * handover.time.denominator;
      EXPECT_EQ(at_start, want == Carried::at_its_start);
    }
  }
}

}  // namespace
