// The video mode menu: waits for the user, lists the modes of every card
// and reads the choice (a menu character, a mode number or "scan").
#include "setup.h"
#include "video_card.h"

namespace setup16 {

namespace {

constexpr u32 EFLAGS_ZF = 0x0040;
constexpr int kWaitSeconds = 30;
constexpr int kEntryMax = 4;
constexpr char kEnter = '\r';
constexpr char kBackspace = '\b';

int read_key() {
  return video_int(0x16, 0x0000).al;  // read a key
}

bool key_pending() {
  // Keystroke status: ZF clear when a key waits.
  return !(video_int(0x16, 0x0100).eflags & EFLAGS_ZF);
}

void drain_keyboard() {
  while (key_pending()) read_key();
}

u8 rtc_seconds() {
  return video_int(0x1a, 0x0200).dh;  // real-time clock time
}

// A key, or 0 once the clock's seconds have changed kWaitSeconds times.
int getchar_timeout() {
  int changes = kWaitSeconds;
  u8 last = rtc_seconds();
  while (changes) {
    if (key_pending()) return read_key();
    const u8 now = rtc_seconds();
    if (now != last) {
      --changes;
      last = now;
    }
  }
  return 0;
}

int visible_mode_count() {
  int n = 0;
  for (const card_info* card : video_cards)
    for (int i = 0; i < card->mode_count; ++i)
      if (mode_visible(card->modes[i])) ++n;
  return n;
}

void display_menu() {
  const int per_line = visible_mode_count() > 19 ? 3 : 1;
  for (int col = 0; col < per_line; ++col) puts("Mode: Resolution:  Type: ");
  putchar('\n');
  int col = 0;
  char ch = '0';
  for (const card_info* card : video_cards) {
    for (int i = 0; i < card->mode_count; ++i) {
      const mode_info& mi = card->modes[i];
      if (!mode_visible(mi)) continue;
      const u16 id = mi.mode ? mi.mode : mode_resolution_id(mi);
      char resolution[16];
      if (mi.depth)
        sprintf(resolution, "%dx%d", mi.y, mi.depth);
      else
        sprintf(resolution, "%d", mi.y);
      setup_printf("%c %03X %4dx%-7s %-6s", ch, id, mi.x, resolution,
                   card->label);
      if (++col >= per_line) {
        putchar('\n');
        col = 0;
      }
      if (ch == '9')
        ch = 'a';
      else if (ch == 'z' || ch == ' ')
        ch = ' ';
      else
        ++ch;
    }
  }
  if (col) putchar('\n');
}

bool entry_char(int key) {
  return (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
         (key >= 'a' && key <= 'z');
}

// Up to kEntryMax letters or digits, read as hexadecimal in which every
// letter counts; an empty entry keeps the current mode.
u32 get_entry() {
  char entry[kEntryMax];
  int len = 0;
  int key;
  puts("Enter a video mode or \"scan\" to scan for additional modes: ");
  do {
    key = read_key();
    if (key == kBackspace) {
      if (len > 0) {
        puts("\b \b");
        --len;
      }
    } else if (entry_char(key) && len < kEntryMax) {
      entry[len++] = static_cast<char>(key);
      putchar(key);
    }
  } while (key != kEnter);
  putchar('\n');
  if (len == 0) return VIDEO_CURRENT;
  u32 value = 0;
  for (int i = 0; i < len; ++i) {
    const int c = entry[i] | 0x20;  // lower case; digits stay digits
    value = (value << 4) + static_cast<u32>(c > '9' ? c - 'a' + 10 : c - '0');
  }
  return value;
}

}  // namespace

u32 video_mode_menu() {
  puts(
      "Press <ENTER> to see video modes available, <SPACE> to continue, or "
      "wait 30 sec\n");
  drain_keyboard();
  for (;;) {
    const int key = getchar_timeout();
    if (key == ' ' || key == 0) return VIDEO_CURRENT;
    if (key == kEnter) break;
    putchar('\a');
  }
  for (;;) {
    display_menu();
    const u32 choice = get_entry();
    if (choice != VIDEO_SCAN) return choice;
    probe_cards(true);
  }
}

}  // namespace setup16
