#include "configurator/controls/VOS.Colors.h"

#include <array>

#include <QGuiApplication>
#include <QPalette>

namespace {

struct SystemSlot {
  int role;         // QPalette::ColorRole, or -1 when the palette has no such colour
  bool disabled;    // taken from the disabled group
  TColor fallback;  // the classic value, used without an application or a role
};

constexpr int kNoRole = -1;

// Indexed by the system colour's slot number.
const std::array<SystemSlot, 31> kSlots = {{
    {QPalette::Button, false, 0xC8C8C8},           // scroll bar
    {QPalette::Window, false, 0x000000},           // desktop
    {QPalette::Highlight, false, 0xD1B499},        // active caption
    {QPalette::Window, false, 0xDBCDBF},           // inactive caption
    {QPalette::Window, false, 0xF0F0F0},           // menu
    {QPalette::Base, false, 0xFFFFFF},             // window
    {QPalette::Shadow, false, 0x646464},           // window frame
    {QPalette::WindowText, false, 0x000000},       // menu text
    {QPalette::WindowText, false, 0x000000},       // window text
    {QPalette::HighlightedText, false, 0x000000},  // caption text
    {QPalette::Window, false, 0xB4B4B4},           // active border
    {QPalette::Window, false, 0xFCF7F4},           // inactive border
    {QPalette::Dark, false, 0xABABAB},             // application work space
    {QPalette::Highlight, false, 0xD77800},        // highlight
    {QPalette::HighlightedText, false, 0xFFFFFF},  // highlight text
    {QPalette::Button, false, 0xF0F0F0},           // button face
    {QPalette::Mid, false, 0xA0A0A0},              // button shadow
    {QPalette::Text, true, 0x6D6D6D},              // gray text
    {QPalette::ButtonText, false, 0x000000},       // button text
    {QPalette::WindowText, true, 0x000000},        // inactive caption text
    {QPalette::Light, false, 0xFFFFFF},            // button highlight
    {QPalette::Shadow, false, 0x696969},           // 3-D dark shadow
    {QPalette::Midlight, false, 0xE3E3E3},         // 3-D light
    {QPalette::ToolTipText, false, 0x000000},      // info text
    {QPalette::ToolTipBase, false, 0xE1FFFF},      // info background
    {kNoRole, false, 0xB5B5B5},                    // unused slot
    {QPalette::Link, false, 0xCC6600},             // hot light
    {QPalette::Highlight, false, 0xEAD1B9},        // gradient active caption
    {QPalette::Window, false, 0xF2E4D7},           // gradient inactive caption
    {QPalette::Highlight, false, 0xFF9933},        // menu highlight
    {QPalette::Window, false, 0xF0F0F0},           // menu bar
}};

}  // namespace

TColor QColorToColor(const QColor& c) {
  return static_cast<TColor>(c.red()) | (static_cast<TColor>(c.green()) << 8) |
         (static_cast<TColor>(c.blue()) << 16);
}

TColor ColorToRGB(TColor c) {
  if (!IsSystemColor(c)) return c;
  const TColor slot = c & 0xFF;
  if (slot >= kSlots.size()) return clBlack;
  const SystemSlot& s = kSlots[slot];
  if (s.role == kNoRole || qGuiApp == nullptr) return s.fallback;
  const QPalette pal = QGuiApplication::palette();
  return QColorToColor(pal.color(s.disabled ? QPalette::Disabled : QPalette::Active,
                                 static_cast<QPalette::ColorRole>(s.role)));
}

QColor ColorToQColor(TColor c) {
  if (c == clNone) return QColor(Qt::transparent);
  if (c == clDefault) return QColor(Qt::black);
  const TColor rgb = ColorToRGB(c) & 0xFFFFFF;
  return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}
