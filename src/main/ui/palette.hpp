// Every colour the launcher paints, in one place: the gold and bronze of the brand, the warm
// greys of its texts, the shades over the backdrop, and the neutral greys of the settings
// window's fields and buttons. RGB, alpha 255 unless given; straight (not premultiplied) alpha
// unless a name says otherwise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kw {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Dear ImGui blends with straight alpha; a colour given premultiplied is converted so that it
// looks the same over any background.
inline Rgba straight_from_premultiplied(Rgba premultiplied) {
  if (premultiplied.a == 0) return {0, 0, 0, 0};
  const auto channel = [&](std::uint8_t value) {
    const double straight = std::round(value * 255.0 / premultiplied.a);
    return static_cast<std::uint8_t>(std::min(straight, 255.0));
  };
  return {channel(premultiplied.r), channel(premultiplied.g), channel(premultiplied.b),
          premultiplied.a};
}

// The three colours of a framed button.
struct WidgetLook {
  Rgba fill, outline, caption;
};

namespace palette {

// ---- brand ------------------------------------------------------------------------------------
inline constexpr Rgba gold{208, 170, 98};         // headings, links, the primary button, progress
inline constexpr Rgba gold_hover{226, 191, 120};  // the primary button under the pointer
inline constexpr Rgba gold_light{236, 206, 150};  // the primary button's outline
inline constexpr Rgba gold_dim{150, 120, 70};     // the site caption and its rule
inline constexpr Rgba ink{18, 15, 10};            // captions on gold
inline constexpr Rgba bronze{58, 48, 30};         // outlines: news panel, bug-report button
inline constexpr Rgba bronze_light{72, 60, 36};   // the settings window's outline

// ---- texts ------------------------------------------------------------------------------------
inline constexpr Rgba text_bright{228, 225, 216};  // brand heading, news titles
inline constexpr Rgba text_body{186, 182, 174};    // news bodies
inline constexpr Rgba text_muted{148, 146, 140};   // status line, field labels
inline constexpr Rgba text_date{120, 116, 108};    // news dates
inline constexpr Rgba text_version{118, 114, 106};

// ---- title strip ------------------------------------------------------------------------------
inline constexpr Rgba title_strip{6, 6, 8, 130};
inline constexpr Rgba icon{196, 192, 184};
inline constexpr Rgba icon_hover{242, 238, 228};
inline constexpr Rgba cell_hover{30, 28, 26};  // a hovered control cell or bug-report button
inline constexpr Rgba close_hover{150, 44, 38};
inline constexpr Rgba bug_button_fill{14, 14, 18, 190};

// ---- backdrop and panels ----------------------------------------------------------------------
inline constexpr Rgba shade{7, 7, 10};  // the gradients over the picture; the window's clear colour
inline constexpr Rgba dimming{0, 0, 0, 160};  // over the backdrop while the settings window is open
inline constexpr Rgba news_fill_premultiplied{10, 10, 13, 214};
inline constexpr Rgba settings_fill{16, 16, 20};
inline constexpr Rgba progress_track{44, 42, 38};

// ---- the primary button, disabled -------------------------------------------------------------
inline constexpr Rgba disabled_fill{38, 36, 32};
inline constexpr Rgba disabled_outline{60, 56, 48};
inline constexpr Rgba disabled_caption{120, 112, 96};

// ---- the settings window's fields and buttons: neutral greys on its dark box --------------------
inline constexpr Rgba field{36, 36, 40};
inline constexpr Rgba field_hover{44, 44, 49};
inline constexpr Rgba field_active{52, 52, 58};
inline constexpr Rgba button{48, 48, 53};
inline constexpr Rgba button_hover{62, 62, 68};
inline constexpr Rgba button_active{76, 76, 83};
inline constexpr Rgba widget_text{222, 220, 214};
inline constexpr Rgba widget_hint{118, 116, 110};
inline constexpr Rgba text_selection{96, 96, 106, 160};

// ---- keyboard focus ---------------------------------------------------------------------------
inline constexpr Rgba focus_ring = gold_light;

}  // namespace palette
}  // namespace kw
