// The document's time and frame rate, read through the host. Apart from the
// rotations and frame numbers so that those stay free of the host layer.
#include "c4d_container.h"
#include "c4d_general.h"
#include "c4d_tools.h"

namespace {

// The document's data in `data`. The host's answer is not looked at: a
// container it leaves empty gives the readers' defaults.
void get_document_data(HostDocument* document, HostContainer& data) {
  host_entry<entry::document_get_data>()(document, 0, data.storage());
}

}  // namespace

FrameTime document_time(HostDocument* document) {
  HostContainer data;
  get_document_data(document, data);
  const FrameTime time_zero;
  return read_time(data.storage(), entry::DOCUMENT_DATA_TIME, &time_zero);
}

std::int32_t document_fps(HostDocument* document) {
  HostContainer data;
  get_document_data(document, data);
  return read_long(data.storage(), entry::DOCUMENT_DATA_FRAME_RATE, 0);
}
