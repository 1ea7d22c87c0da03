#pragma once

// The navigation list's entries: a bold caption over its description, white for the selected
// entry while the screens are available and grey otherwise, and under each entry a 2-px line,
// red for the selected one. The list's own selection and hover colours are not drawn.

#include <QStyledItemDelegate>
#include <functional>

class TNaviItemDelegate : public QStyledItemDelegate {
 public:
  // AViewsAvailable: whether the screens can be shown (no connection yet: every entry grey).
  TNaviItemDelegate(std::function<bool()> AViewsAvailable, QObject* AParent = nullptr);

  void paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
             const QModelIndex& AIndex) const override;

  static constexpr int kLineInset = 12;
  static constexpr int kLineWidth = 2;

 private:
  std::function<bool()> viewsAvailable_;
};
