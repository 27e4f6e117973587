/*
 * Packs the bright edges of a 144 x 20 gray window into 45 words of 64 bits, row by row, with
 * pixel (x, y) at bit y * 144 + x, and judges whether two such masks show the same icon. The
 * matching functions try the observed mask at small shifts and stop at the first that passes;
 * identify_weapon then scores the icons that passed over all shifts and names the best. The
 * reference masks and digit samples come from text that parse_hud_tables reads and hud_tables
 * keeps for the life of the process. Apart from tables built on first use, nothing is kept between
 * calls.
 */
#include "aim/weapon.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <fmt/format.h>

#include "aim/hud_tables_text.hpp"

namespace brenx::aim {

namespace {

constexpr std::uint32_t kBits = kMaskW * kMaskH;

// Population count without the library call that the baseline x86-64 target makes of it.
inline std::uint32_t bits64(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
  // The multiplication adds the eight byte counts into the top byte; their sum is at most 64, so
  // it cannot overflow there.
  return static_cast<std::uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// Sets bits [from, to) of the 2880.
void set_range(Mask& m, std::uint32_t from, std::uint32_t to) {
  // Each round fills up to the end of one word: from = 60, to = 70 sets bits 60 to 63 of word 0,
  // then bits 0 to 5 of word 1.
  while (from < to) {
    std::uint32_t word = from / 64, bit = from % 64;
    std::uint32_t n = std::min(64 - bit, to - from);
    // Shifting a 64-bit value by 64 is undefined in C++, so a full word is taken apart from the
    // rest.
    std::uint64_t ones = n == 64 ? ~0ull : ((1ull << n) - 1) << bit;
    m[word] |= ones;
    from += n;
  }
}

// x1 and y1 are exclusive, and x1 must not exceed 144, or each run would go on into the next row.
Mask rect_mask(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  Mask m{};
  for (std::uint32_t y = y0; y < y1; ++y) set_range(m, y * kMaskW + x0, y * kMaskW + x1);
  return m;
}

// The columns that stay inside the grid after a horizontal move by dx.
const Mask& column_keep(int dx) {
  // Entry dx + 3 serves dx, so only -3 to 3 may be asked. For dx = 2 columns 2 to 143 stay:
  // whatever lands in columns 0 and 1 came from the end of the row before.
  static const auto table = [] {
    std::array<Mask, 7> t{};
    for (int d = -3; d <= 3; ++d) {
      std::uint32_t lo = d > 0 ? static_cast<std::uint32_t>(d) : 0;
      std::uint32_t hi = d < 0 ? kMaskW - static_cast<std::uint32_t>(-d) : kMaskW;
      t[static_cast<std::size_t>(d + 3)] = rect_mask(lo, hi, 0, kMaskH);
    }
    return t;
  }();
  return table[static_cast<std::size_t>(dx + 3)];
}

std::uint32_t count_and_not_in(const Mask& p, const Mask& v, const Mask& region) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 45; ++i) n += bits64(p[i] & ~v[i] & region[i]);
  return n;
}

// The covering test with the reference's count and clutter region worked out once.
struct Reference {
  // Borrowed: the mask given to reference_of must outlive the Reference.
  const Mask& v;
  std::uint32_t nv;
  Mask region;
};

Reference reference_of(const Mask& v) {
  Reference r{v, mask_count(v), Mask{}};
  // Clutter is counted only in the reference's bounding box, widened by 2 columns and 1 row on
  // each side and cut at the grid. Bits farther away do not speak against a match.
  if (auto b = mask_bounds(v))
    r.region = rect_mask(b->x0 >= 2 ? b->x0 - 2 : 0, std::min(b->x1 + 2, kMaskW), b->y0 >= 1 ? b->y0 - 1 : 0,
                         std::min(b->y1 + 1, kMaskH));
  return r;
}

// Either a large overlap with moderate clutter passes, or a smaller one that is nearly free of
// clutter. With 100 reference bits, overlap 80 and clutter 55 pass; overlap 50 passes only with
// clutter of at most 6; overlap 39 fails.
bool covers(const Mask& p, const Reference& r) {
  // An empty reference would pass the first test below as 0 >= 0, and so match whatever is
  // observed.
  if (r.nv == 0) return false;
  double nv = r.nv, overlap = mask_overlap(p, r.v);
  double clutter = count_and_not_in(p, r.v, r.region);
  if (overlap >= 0.75 * nv && clutter <= 0.6 * nv) return true;
  if (overlap >= 0.4 * nv) return clutter <= 0.12 * overlap;
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The window must hold 2880 bytes, row after row without padding. A bit is set where a pixel of at
// least 150 has a neighbour at least 28 levels darker.
Mask edge_mask(std::span<const std::uint8_t> window) {
  // Only bright pixels can set a bit, and one dark enough neighbour settles it, so each bright
  // pixel looks at its 5 x 9 neighbourhood until it finds one; most windows are mostly dark.
  Mask out{};
  for (std::uint32_t y = 0; y < kMaskH; ++y) {
    const std::uint8_t* row = window.data() + y * kMaskW;
    // The neighbourhood is cut at the window's border: a corner pixel looks at 3 rows of 5 pixels.
    std::uint32_t ya = y >= 2 ? y - 2 : 0, yb = std::min(y + 2, kMaskH - 1);
    for (std::uint32_t x = 0; x < kMaskW; ++x) {
      std::uint8_t p = row[x];
      if (p < 150) continue;
      // p is at least 150 here, so this cannot wrap; a pixel of 200 needs a neighbour of 172 or
      // less.
      std::uint8_t limit = static_cast<std::uint8_t>(p - 28);
      std::uint32_t xa = x >= 4 ? x - 4 : 0, xb = std::min(x + 4, kMaskW - 1);
      bool edge = false;
      for (std::uint32_t yy = ya; yy <= yb && !edge; ++yy) {
        const std::uint8_t* r = window.data() + yy * kMaskW;
        for (std::uint32_t xx = xa; xx <= xb; ++xx)
          if (r[xx] <= limit) {
            edge = true;
            break;
          }
      }
      if (edge) {
        std::uint32_t i = y * kMaskW + x;
        out[i / 64] |= 1ull << (i % 64);
      }
    }
  }
  return out;
}

bool mask_bit(const Mask& m, std::uint32_t x, std::uint32_t y) {
  std::uint32_t i = y * kMaskW + x;
  return (m[i / 64] >> (i % 64)) & 1u;
}

void set_mask_bit(Mask& m, std::uint32_t x, std::uint32_t y) {
  std::uint32_t i = y * kMaskW + x;
  m[i / 64] |= 1ull << (i % 64);
}

std::uint32_t mask_count(const Mask& m) {
  std::uint32_t n = 0;
  for (auto w : m) n += bits64(w);
  return n;
}

std::uint32_t mask_overlap(const Mask& a, const Mask& b) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 45; ++i) n += bits64(a[i] & b[i]);
  return n;
}

double mask_jaccard(const Mask& a, const Mask& b) {
  std::uint32_t o = mask_overlap(a, b);
  std::uint32_t u = mask_count(a) + mask_count(b) - o;
  // Two empty masks score 0, so they do not count as alike.
  return u == 0 ? 0.0 : static_cast<double>(o) / u;
}

std::optional<MaskBounds> mask_bounds(const Mask& m) {
  // Starts inside out, so that the first set bit fixes all four bounds.
  MaskBounds b{kMaskW, 0, kMaskH, 0};
  bool any = false;
  for (std::uint32_t w = 0; w < 45; ++w)
    for (std::uint64_t bits = m[w]; bits; bits &= bits - 1) {
      std::uint32_t i = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      std::uint32_t x = i % kMaskW, y = i / kMaskW;
      b.x0 = std::min(b.x0, x);
      b.x1 = std::max(b.x1, x + 1);
      b.y0 = std::min(b.y0, y);
      b.y1 = std::max(b.y1, y + 1);
      any = true;
    }
  if (!any) return std::nullopt;
  return b;
}

Mask shift_mask(const Mask& m, int dx, int dy) {
  if (dx <= -static_cast<int>(kMaskW) || dx >= static_cast<int>(kMaskW) || dy <= -static_cast<int>(kMaskH) ||
      dy >= static_cast<int>(kMaskH))
    return Mask{};
  // Moving by (dx, dy) moves bit i to i + dy x 144 + dx; bits that cross a row end are dropped.
  long k = static_cast<long>(dy) * kMaskW + dx;
  Mask out{};
  // Both parts are cut toward zero: dx = -3, dy = -1 gives k = -147, so words = -2 and bits = 19.
  long words = k >= 0 ? k / 64 : -((-k) / 64);
  int bits = static_cast<int>(k >= 0 ? k % 64 : (-k) % 64);
  for (long i = 0; i < 45; ++i) {
    std::uint64_t v = 0;
    if (k >= 0) {
      long src = i - words;
      if (src >= 0 && src < 45) v = m[static_cast<std::size_t>(src)] << bits;
      // The rest of the word comes from its neighbour. With bits = 0 there is no rest, and the
      // shift by 64 would be undefined.
      if (bits && src - 1 >= 0 && src - 1 < 45) v |= m[static_cast<std::size_t>(src - 1)] >> (64 - bits);
    } else {
      long src = i - words;  // words is negative here
      if (src >= 0 && src < 45) v = m[static_cast<std::size_t>(src)] >> bits;
      if (bits && src + 1 >= 0 && src + 1 < 45) v |= m[static_cast<std::size_t>(src + 1)] << (64 - bits);
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  // The 45 words are exactly the 2880 bits, so rows moved off the grid are already gone; what
  // remains to clear are bits that wrapped into a neighbouring row.
  if (dx >= -3 && dx <= 3) {
    const Mask& keep = column_keep(dx);
    for (std::size_t i = 0; i < 45; ++i) out[i] &= keep[i];
  } else {
    std::uint32_t lo = dx > 0 ? static_cast<std::uint32_t>(dx) : 0;
    std::uint32_t hi = dx < 0 ? kMaskW - static_cast<std::uint32_t>(-dx) : kMaskW;
    Mask keep = rect_mask(lo, hi, 0, kMaskH);
    for (std::size_t i = 0; i < 45; ++i) out[i] &= keep[i];
  }
  return out;
}

bool mask_covers(const Mask& p, const Mask& v) { return covers(p, reference_of(v)); }

std::span<const std::pair<int, int>> mask_shifts() {
  static const auto shifts = [] {
    std::vector<std::pair<int, int>> s;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -3; dx <= 3; ++dx) s.push_back({dx, dy});
    // The stable sort fixes the order among equal distances: (0, 0), then (0, -1), (-1, 0), (1,
    // 0), (0, 1).
    std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) {
      return std::abs(a.first) + std::abs(a.second) < std::abs(b.first) + std::abs(b.second);
    });
    return s;
  }();
  return shifts;
}

bool mask_shows(const Mask& observed, const Mask& reference) {
  Reference r = reference_of(reference);
  // covers() needs an overlap of at least 0.4 of the reference, and a shift never adds bits, so a
  // sparser mask cannot pass at any displacement.
  if (mask_count(observed) < 0.4 * r.nv) return false;
  for (auto [dx, dy] : mask_shifts())
    if (covers(shift_mask(observed, dx, dy), r)) return true;
  return false;
}

bool masks_match(const Mask& observed, const Mask& known) {
  Reference k = reference_of(known);
  for (auto [dx, dy] : mask_shifts()) {
    Mask s = shift_mask(observed, dx, dy);
    // Covering is tested both ways, so either mask may be the fuller one. The shifted mask serves
    // as reference in the second test, which is why its count and region are worked out anew for
    // each shift.
    if (mask_jaccard(s, known) >= 0.6 || covers(s, k) || mask_covers(known, s)) return true;
  }
  return false;
}

std::optional<std::string> identify_weapon(const Mask& observed, const HudTables& tables) {
  const WeaponIcon* best = nullptr;
  double best_score = 0;
  for (const auto& icon : tables.weapon_icons) {
    if (!icon.mask || !masks_match(observed, *icon.mask)) continue;
    double score = 0;
    for (auto [dx, dy] : mask_shifts()) score = std::max(score, mask_jaccard(shift_mask(observed, dx, dy), *icon.mask));
    // On equal scores the icon later in the table wins.
    if (!best || !(best_score > score)) {
      best = &icon;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return best->name;
}

Result<HudTables> parse_hud_tables(std::string_view text) {
  HudTables t;
  std::size_t line_no = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // A '#' cuts the line wherever it stands, even inside a word.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    auto bad = [&](std::string_view why) {
      return fail(fmt::format("HUD tables, line {}: {}", line_no, why));
    };
    // Gives an empty optional when the line ends before word `at`, and an error when that word is
    // no mask or is not the last one.
    auto mask_of = [&](std::size_t at) -> Result<std::optional<Mask>> {
      if (words.size() <= at) return std::optional<Mask>{};
      auto m = mask_from_hex(words[at]);
      if (!m || words.size() > at + 1) return bad("not a mask of 720 hexadecimal digits");
      return std::optional<Mask>(*m);
    };
    if (words[0] == "icon" && words.size() >= 2) {
      auto m = mask_of(2);
      if (!m) return std::unexpected(m.error());
      // Icons keep the order of their lines, which also decides ties in identify_weapon.
      t.weapon_icons.push_back({std::string(words[1]), *m});
    } else if (words[0] == "melee" || words[0] == "spectate") {
      auto m = mask_of(1);
      if (!m) return std::unexpected(m.error());
      (words[0] == "melee" ? t.melee_mask : t.spectate_mask) = *m;
    } else if (words[0] == "readout" && words.size() >= 2 && words[1].size() == 1 && words[1][0] >= '0' &&
               words[1][0] <= '9') {
      ReadoutTemplate r;
      r.digit = static_cast<std::uint8_t>(words[1][0] - '0');
      if (words.size() == 3) {
        std::string_view hex = words[2];
        if (hex.size() != 176) return bad("not 88 gray levels in hexadecimal");
        ReadoutSample s;
        for (std::size_t k = 0; k < 88; ++k) {
          int hi = hex_value(hex[2 * k]), lo = hex_value(hex[2 * k + 1]);
          if (hi < 0 || lo < 0) return bad("not 88 gray levels in hexadecimal");
          // Two digits make one level from 0 to 255: "a0" becomes 160.
          s[k] = static_cast<float>(hi * 16 + lo);
        }
        normalize_template(s);
        r.samples = s;
      } else if (words.size() > 3) {
        return bad("too many values");
      }
      t.readout.push_back(r);
    } else {
      // Known words in the wrong shape end here too, such as "icon" without a name or "readout
      // 12". One bad line fails the whole text.
      return bad("unknown entry");
    }
  }
  return t;
}

const HudTables& hud_tables() {
  static const HudTables tables = [] {
    auto t = parse_hud_tables(kHudTablesText);
    // The built-in file is checked by the tests; a damaged one leaves every entry empty.
    return t ? std::move(*t) : HudTables{};
  }();
  return tables;
}

}  // namespace brenx::aim
