#include "configurator/app/FVOSMain.NaviDelegate.h"

#include <QPainter>

namespace {

// The caption and the description travel as the item's text, one line each.
constexpr int kTextInset = 24;
constexpr int kCaptionPointSize = 12;
constexpr int kDescriptionPointSize = 9;
// The grey of the lines; the texts take the grey nearest to it that small text can be read in on
// the list's background (4.54:1, where the lines' grey gives 4.13:1).
const QColor kLineGrey(0x80, 0x80, 0x80);
const QColor kTextGrey(0x87, 0x87, 0x87);

}  // namespace

TNaviItemDelegate::TNaviItemDelegate(std::function<bool()> AViewsAvailable, QObject* AParent)
    : QStyledItemDelegate(AParent), viewsAvailable_(std::move(AViewsAvailable)) {}

void TNaviItemDelegate::paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
                              const QModelIndex& AIndex) const {
  const bool selected = (AOption.state & QStyle::State_Selected) != 0;
  const QColor textColor =
      selected && viewsAvailable_() ? QColor(Qt::white) : kTextGrey;
  const QString text = AIndex.data(Qt::DisplayRole).toString();
  const qsizetype split = text.indexOf('\n');
  const QString caption = split < 0 ? text : text.left(split);
  const QString description = split < 0 ? QString() : text.mid(split + 1);
  const QRect rect = AOption.rect;

  APainter->save();
  APainter->setPen(textColor);
  QFont font = AOption.font;
  font.setBold(true);
  font.setPointSize(kCaptionPointSize);
  APainter->setFont(font);
  const QRect textRect = rect.adjusted(kTextInset, 12, -kTextInset, -12);
  const int captionHeight = QFontMetrics(font).height();
  APainter->drawText(QRect(textRect.left(), textRect.top(), textRect.width(), captionHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, caption);
  font.setBold(false);
  font.setPointSize(kDescriptionPointSize);
  APainter->setFont(font);
  APainter->drawText(textRect.adjusted(0, captionHeight + 4, 0, 0),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description);

  // The line lies 2 px above the entry's bottom edge, 12 px inside both sides.
  const int y = rect.bottom() + 1 - kLineWidth - kLineWidth;
  APainter->fillRect(QRect(rect.left() + kLineInset, y, rect.width() - 2 * kLineInset, kLineWidth),
                     selected ? QColor(Qt::red) : kLineGrey);
  APainter->restore();
}
