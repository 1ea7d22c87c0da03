#pragma once

// The overview: welcome texts and how many mailboxes, displays and links the model holds.

#include <QWidget>

class QTextEdit;

class TViewMain : public QWidget {
  Q_OBJECT

 public:
  explicit TViewMain(QWidget* parent = nullptr);
  ~TViewMain() override;

  QString PlainText() const;
  bool MustUpdateGui() const { return mustUpdateGui_; }
  // The number of displays whose map id a mailbox carries.
  static int CountLinks();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ModelChanged();
  void UpdateGui();

  QTextEdit* text_ = nullptr;
  bool mustUpdateGui_ = true;
};
