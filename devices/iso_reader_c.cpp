// The handle is the reader itself, seen from outside as an incomplete type.
#include "devices/iso_reader_c.h"

#include "devices/iso_reader.h"

namespace {

// The inverse of the cast at the end of iso_open. Nothing checks the pointer, so only a live
// handle from iso_open may be passed in.
PS1::ISOReader* reader(IsoHandle* handle) { return reinterpret_cast<PS1::ISOReader*>(handle); }

}  // namespace

IsoHandle* iso_open(const char* path) {
  if (path == nullptr) return nullptr;
  auto* r = new PS1::ISOReader();
  if (!r->Open(path)) {
    delete r;
    return nullptr;
  }
  return reinterpret_cast<IsoHandle*>(r);
}

int iso_read_sector(IsoHandle* handle, uint32_t lba, uint8_t* buffer) {
  // The null test short-circuits, so the reader is not reached through a null handle; that case
  // and a failed read both return 0.
  return handle != nullptr && reader(handle)->ReadSector(lba, buffer) ? 1 : 0;
}

int iso_read_raw_sector(IsoHandle* handle, uint32_t lba, uint8_t* buffer, uint32_t length) {
  // ReadRawSector takes no length, so the buffer size has to be checked here before the call.
  if (handle == nullptr || length < PS1::kRawSectorBytes) return 0;
  return reader(handle)->ReadRawSector(lba, buffer) ? 1 : 0;
}

int iso_sector_count(IsoHandle* handle) {
  return handle == nullptr ? 0 : static_cast<int>(reader(handle)->GetSectorCount());
}

int iso_track_count(IsoHandle* handle) {
  return handle == nullptr ? 1 : static_cast<int>(reader(handle)->TrackCount());
}

int iso_track_start_lba(IsoHandle* handle, int32_t track_number) {
  return handle == nullptr ? 0 : reader(handle)->TrackStartLBA(track_number);
}

int iso_track_is_audio(IsoHandle* handle, int32_t track_number) {
  return handle != nullptr && reader(handle)->TrackIsAudio(track_number) ? 1 : 0;
}

void iso_close(IsoHandle* handle) {
  if (handle == nullptr) return;
  PS1::ISOReader* r = reader(handle);
  r->Close();
  // The handle dangles from here on and must not be used or closed again.
  delete r;
}
