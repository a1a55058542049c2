// Tag instances: made in host memory by tag_alloc, deleted by tag_destroy,
// and the default operations of TolvaneTag as the host reaches them through
// the record.
#include <new>
#include <vector>

#include "TolvaneTag.h"
#include "c4d_general.h"
#include "c4d_tagplugin.h"
#include "entry_calls.h"
#include "layer_host.h"

namespace {

using layer::calls;
using ::testing::ElementsAre;

TolvaneTag* tolvane_tag(TagInstance* instance) {
  return static_cast<TolvaneTag*>(as_tag_data(instance));
}

class InstanceTest : public layer::LayerTest {
 protected:
  void SetUp() override {
    layer::LayerTest::SetUp();
    ASSERT_TRUE(host_.live_blocks().empty());
  }
};

TEST_F(InstanceTest, AllocTakesOneTaggedHostBlockAndDestroyGivesItBack) {
  TagInstance* instance = tag_alloc();
  ASSERT_NE(instance, nullptr);
  const std::vector<host::BlockInfo> blocks = host_.live_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, static_cast<const void*>(instance));
  EXPECT_EQ(blocks[0].size, sizeof(TolvaneTag));
  EXPECT_EQ(blocks[0].line, 27);
  EXPECT_EQ(blocks[0].file, "source/Tolvane");
  EXPECT_EQ(blocks[0].origin, host::BlockOrigin::host_alloc);
  // The host's fresh memory is not zero: the constructor cleared this.
  EXPECT_EQ(tolvane_tag(instance)->cached_object, nullptr);

  tag_destroy(instance);
  EXPECT_TRUE(host_.live_blocks().empty());
  EXPECT_THAT(calls(), ElementsAre(entry::host_alloc::name, entry::host_free::name));
}

TEST_F(InstanceTest, AllocGivesNullWhenTheHostHasNoMemory) {
  host_.refuse(host::Refusal::host_alloc);
  EXPECT_EQ(tag_alloc(), nullptr);
  host_.allow(host::Refusal::host_alloc);
  EXPECT_THAT(calls(), ElementsAre(entry::host_alloc::name));
  EXPECT_TRUE(host_.live_blocks().empty());
}

// A tag class of its own, to see that destroy runs the instance's own
// destructor and not only the base part's.
class Counted : public TagData {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST_F(InstanceTest, DestroyRunsTheInstancesDestructorThenFreesItsBlockAndIgnoresNull) {
  int destroyed = 0;
  void* block = mem_alloc(sizeof(Counted), 1, "instance_test");
  ASSERT_NE(block, nullptr);
  TagData* counted = new (block) Counted(&destroyed);
  trace_.clear();

  tag_destroy(as_instance(counted));
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(host_.live_blocks().empty());
  EXPECT_THAT(calls(), ElementsAre(entry::host_free::name));

  trace_.clear();
  tag_destroy(nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(InstanceTest, EveryDefaultGivesItsConstantWhateverTheHostPasses) {
  // Operation 5 (message) and 15 (evaluation) are the tag's behaviour.
  TagRegistrationRecord record;
  fill_tag_record(record, 9, 0, nullptr, tag_allocator<&tag_alloc>);
  TagInstance* instance = tag_alloc();
  ASSERT_NE(instance, nullptr);
  trace_.clear();

  for (const TagOperation& op : TAG_OPERATIONS) {
    if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) continue;
    SCOPED_TRACE(op.number);
    const std::vector<std::vector<Word>> argument_sets = {
        std::vector<Word>(std::size_t(op.arity), 0),
        std::vector<Word>(std::size_t(op.arity), -1),
        distinct_arguments(op.number, op.arity),
    };
    for (const std::vector<Word>& arguments : argument_sets) {
      const std::int32_t result = call_tag_operation(record, op, instance, arguments.data());
      if (op.has_result) {
        EXPECT_EQ(result, op.default_result);
      }
    }
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(tolvane_tag(instance)->cached_object, nullptr);
  tag_destroy(instance);
}

}  // namespace
