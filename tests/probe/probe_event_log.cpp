/*
 * Walks a TPM measurement log found in memory and prints its findings as key lines on the serial
 * port. The log's first event lists the digest algorithms with their sizes, and only those sizes
 * let the walk find where each later event ends. An event goes to the printing helper once the
 * walk has shown that it fits, so the helper does no bounds checks and must not be called earlier.
 * Reading stops at the first event that does not fit, and the closing lines give the counts up to
 * there.
 */
#include "probe_event_log.h"

#include "efi/tcg_event_log.h"
#include "probe_lines.h"

namespace probe {
namespace {

// The TCG PC Client event formats, read byte by byte (the log is packed).
constexpr u64 LEGACY_EVENT_HEAD = 32;  // pcr, type, SHA-1 digest, size
constexpr u64 LEGACY_DIGEST_AT = 8, LEGACY_SIZE_AT = 28;
constexpr u64 AGILE_EVENT_HEAD = 12;  // pcr, type, digest count
constexpr u64 SPEC_ID_ALGS_AT = 28;   // in the header event's data
constexpr u64 SPEC_ID_NUM_ALGS_AT = 24;
constexpr u32 MAX_ALGS = 8;
constexpr u32 EV_NO_ACTION = 3;
constexpr u32 EV_EVENT_TAG = 6;
constexpr u32 SHOWN_PCR = 9;
constexpr u64 SHOWN_TEXT_MAX = 64;

u32 le32(const u8* p) {
  return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }

struct Algorithm {
  u16 id, size;
};

// The digest sizes a crypto-agile log's first event lists; 0 algorithms
// when that event is no header event.
u32 spec_id_algorithms(const u8* log, u64 size, Algorithm (&algs)[MAX_ALGS],
                       u64* first_size) {
  *first_size = 0;
  if (size < LEGACY_EVENT_HEAD) return 0;
  const u32 data_size = le32(log + LEGACY_SIZE_AT);
  // The subtraction cannot wrap, because the check above leaves size at 32 or more.
  if (data_size > size - LEGACY_EVENT_HEAD) return 0;
  *first_size = LEGACY_EVENT_HEAD + data_size;
  const u8* data = log + LEGACY_EVENT_HEAD;
  bool digest_zero = true;
  for (u64 i = LEGACY_DIGEST_AT; i < LEGACY_SIZE_AT; ++i)
    digest_zero = digest_zero && log[i] == 0;
  // This length also covers the algorithm count at bytes 24 to 27, so the count may be read once
  // the signature holds.
  bool signature = data_size >= SPEC_ID_ALGS_AT;
  for (u64 i = 0; signature && i < sizeof TCG_SPEC_ID_SIGNATURE; ++i)
    signature = data[i] == u8(TCG_SPEC_ID_SIGNATURE[i]);
  if (le32(log) != 0 || le32(log + 4) != EV_NO_ACTION || !digest_zero ||
      !signature)
    return 0;
  const u32 n = le32(data + SPEC_ID_NUM_ALGS_AT);
  // Each list entry takes 4 bytes, an id and a size: two algorithms need 28 + 8 = 36 bytes of
  // data. The cap on n also keeps the caller's array from overflowing.
  if (n == 0 || n > MAX_ALGS || SPEC_ID_ALGS_AT + u64(n) * 4 > data_size)
    return 0;
  for (u32 i = 0; i < n; ++i)
    algs[i] = {le16(data + SPEC_ID_ALGS_AT + 4 * i),
               le16(data + SPEC_ID_ALGS_AT + 4 * i + 2)};
  return n;
}

void event_key(u32 n, const char* what) {
  indexed_key("tpm_log.pcr9.", n, what);
}

// One PCR 9 event whose digests end at `digests_end` (its size field):
// its type, its digests as "<algorithm id>:<hex>", and the tag and text of
// a tagged event.
void report_shown_event(u32 n, const u8* event, u64 digests_end,
                        const Algorithm* algs, u32 num_algs) {
  event_key(n, ".type");
  com1::put_hex(le32(event + 4));
  com1::puts("\n");
  event_key(n, ".digests");
  // Digests have no common stride, so each id is looked up for its size: after a 32-byte digest at
  // 12, the next id stands at 12 + 2 + 32 = 46.
  for (u64 at = AGILE_EVENT_HEAD; at < digests_end;) {
    const u16 id = le16(event + at);
    u32 j = 0;
    while (j < num_algs && algs[j].id != id) ++j;
    if (j == num_algs) break;  // the walk checked every id already
    if (at != AGILE_EVENT_HEAD) com1::putc(' ');
    com1::put_hex(id);
    com1::putc(':');
    put_bytes(event + at + 2, algs[j].size);
    at += 2 + algs[j].size;
  }
  com1::puts("\n");
  const u8* data = event + digests_end + 4;
  const u32 data_size = le32(event + digests_end);
  // The data is a 4-byte tag, a 4-byte text length and the text. Testing for 8 bytes first keeps
  // the length read inside the data and the subtraction from wrapping.
  if (le32(event + 4) != EV_EVENT_TAG || data_size < 8 ||
      le32(data + 4) > data_size - 8)
    return;
  event_key(n, ".tag");
  com1::put_hex(le32(data));
  com1::puts("\n");
  event_key(n, ".text");
  const u64 len = le32(data + 4);
  for (u64 i = 0; i < len && i < SHOWN_TEXT_MAX; ++i) {
    // NUL bytes are dropped but still count towards the limit, so UTF-16 text in ASCII range shows
    // at most 32 characters.
    const u8 c = data[8 + i];
    if (c) com1::putc(c >= 0x20 && c < 0x7f ? char(c) : '?');
  }
  com1::puts("\n");
}

}  // namespace

void report_event_log(u64 address) {
  const auto* head = phys_ptr<korvo_efi_tpm_eventlog>(address);
  if (!head) return;
  const u64 size = head->size;
  kv_hex("tpm_log.size", size);
  kv_hex("tpm_log.final_events_preboot_size", head->final_events_preboot_size);
  kv_hex("tpm_log.version", head->version);
  if (head->version != 2) return;
  const u8* log = phys_ptr<u8>(address + sizeof(korvo_efi_tpm_eventlog), size);
  if (!log) return;

  Algorithm algs[MAX_ALGS];
  // Receives the size of the header event, so that the walk starts at the event behind it.
  u64 at = 0;
  const u32 num_algs = spec_id_algorithms(log, size, algs, &at);
  kv_text("tpm_log.spec_id", num_algs ? "ok" : "bad");
  if (!num_algs) return;
  key("tpm_log.algs");
  for (u32 i = 0; i < num_algs; ++i) {
    if (i) com1::putc(' ');
    com1::put_hex(algs[i].id);
    com1::putc(':');
    com1::put_dec(algs[i].size);
  }
  com1::puts("\n");

  // The events after the header event, each of which must fit the log.
  u32 events = 0, shown = 0;
  bool fits = true;
  while (at < size) {
    const u8* event = log + at;
    if (size - at < AGILE_EVENT_HEAD || le32(event + 8) != num_algs) {
      fits = false;
      break;
    }
    u64 end = AGILE_EVENT_HEAD;
    for (u32 d = 0; fits && d < num_algs; ++d) {
      u32 j = 0;
      if (size - at < end + 2) {
        fits = false;
        break;
      }
      const u16 id = le16(event + end);
      while (j < num_algs && algs[j].id != id) ++j;
      // Checked before end moves, so end never passes the log. With digests of 20 and 32 bytes it
      // goes from 12 to 34 to 68, where the event's size field lies.
      fits = j < num_algs && size - at >= end + 2 + algs[j].size;
      if (fits) end += 2 + algs[j].size;
    }
    // The order matters: the size field is read only when its 4 bytes are known to be in the log.
    if (!fits || size - at < end + 4 ||
        size - at - end - 4 < le32(event + end)) {
      fits = false;
      break;
    }
    const u64 total = end + 4 + le32(event + end);
    if (le32(event) == SHOWN_PCR)
      report_shown_event(shown++, event, end, algs, num_algs);
    ++events;
    at += total;
  }
  kv_hex("tpm_log.events", events);
  kv_hex("tpm_log.pcr9_events", shown);
  // A log that holds nothing but the header event also counts as ok, with zero events.
  kv_text("tpm_log.walk", fits && at == size ? "ok" : "bad");
}

}  // namespace probe
