// The class behind every tag instance the module hands to the host.
//
// The host reaches an instance only through the entries of the tag's
// registration record: entry N calls virtual operation N below on the
// instance it is called on. TagData declares the sixteen operations in that
// order with the default results of the boundary's operation table; a tag
// type overrides the ones it needs.
// Arguments the host passes without a meaning to the module are plain words.
#pragma once

#include <cstdint>

#include "abi/registration.h"

// Instances live in host memory: deletion gives the block back with mem_free.
class TagNodeBase {
 public:
  virtual ~TagNodeBase() {}
  static void operator delete(void* block);
};

class TagData : public TagNodeBase {
 public:
  virtual std::int32_t operation_1(Word) { return TAG_OPERATION_DEFAULT<1>; }
  virtual void operation_2(Word) {}
  virtual std::int32_t operation_3(Word, Word, Word) { return TAG_OPERATION_DEFAULT<3>; }
  virtual std::int32_t operation_4(Word, Word) { return TAG_OPERATION_DEFAULT<4>; }
  // The tag's message: the tag node, the message type, the message data.
  virtual std::int32_t tag_message(HostNode*, std::int32_t, void*) {
    return TAG_OPERATION_DEFAULT<TAG_OPERATION_MESSAGE>;
  }
  virtual std::int32_t operation_6(Word, Word, Word, Word, Word) {
    return TAG_OPERATION_DEFAULT<6>;
  }
  virtual void operation_7(Word, Word) {}
  virtual std::int32_t operation_8(Word) { return TAG_OPERATION_DEFAULT<8>; }
  virtual std::int32_t operation_9(Word, Word, Word) { return TAG_OPERATION_DEFAULT<9>; }
  virtual std::int32_t operation_10(Word, Word, Word) { return TAG_OPERATION_DEFAULT<10>; }
  virtual std::int32_t operation_11(Word, Word, Word, Word) { return TAG_OPERATION_DEFAULT<11>; }
  virtual std::int32_t operation_12(Word, Word, Word, Word, Word) {
    return TAG_OPERATION_DEFAULT<12>;
  }
  virtual std::int32_t operation_13(Word, Word, Word, Word) { return TAG_OPERATION_DEFAULT<13>; }
  virtual std::int32_t operation_14(Word, Word, Word, Word) { return TAG_OPERATION_DEFAULT<14>; }
  // The tag's evaluation: the tag node, its document, the object that
  // carries the tag, three words. 0 is success.
  virtual std::int32_t tag_evaluate(HostNode*, HostDocument*, HostObject*, Word, Word, Word) {
    return TAG_OPERATION_DEFAULT<TAG_OPERATION_EVALUATE>;
  }
  virtual std::int32_t operation_16(Word, Word) { return TAG_OPERATION_DEFAULT<16>; }
};

// The host's view of an instance and back.
inline TagInstance* as_instance(TagData* data) { return reinterpret_cast<TagInstance*>(data); }
inline TagData* as_tag_data(TagInstance* instance) { return reinterpret_cast<TagData*>(instance); }
