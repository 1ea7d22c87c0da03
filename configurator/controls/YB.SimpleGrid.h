#pragma once

// The owner-data grid on which the screens show their tables: the core's rows, columns and
// layout on a scroll area that paints, scrolls, answers mouse and keys and edits in place.
// Scroll bars keep the system's meaning of range and page (see TYBScrollBar).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QAbstractScrollArea>
#include <QLineEdit>
#include <QPoint>
#include <QPointer>

#include "configurator/controls/VOS.Colors.h"
#include "configurator/controls/VOS.ImageList.h"
#include "configurator/controls/YB.SimpleGrid.Core.h"

class QPainter;
class TYBSimpleGrid;

enum TYBPaintSource { psHeader, psGrid, psFooter };
enum TYBPaddingElement { peHorzLine };
enum TYBDrawHeaderStage { dhsCell };
enum TYBMouseAction { maMouseDown, maDragColWidthPending, maDragColWidth };
using TYBMouseActions = TYBSet<TYBMouseAction, uint8_t>;

struct TProgressOption {
  int Value = 0;  // percent
  TColor Color = 0;
  TColor BorderColor = 0;
  TRect ProgressRect;
  bool InvertCellText = false;
  friend bool operator==(const TProgressOption&, const TProgressOption&) = default;
};

class TYBColorOptions {
 public:
  explicit TYBColorOptions(TYBSimpleGrid* AOwner) : FOwner(AOwner) {}

  TColor Border() const { return FBorder; }
  void SetBorder(TColor Value);
  TColor BottomRow() const { return FBottomRow; }
  void SetBottomRow(TColor Value);
  TColor Footer() const { return FFooter; }
  void SetFooter(TColor Value);
  TColor FooterBorder() const { return FFooterBorder; }
  void SetFooterBorder(TColor Value);
  TColor FooterFont() const { return FFooterFont; }
  void SetFooterFont(TColor Value);
  TColor GridLines() const { return FGridLines; }
  void SetGridLines(TColor Value);
  TColor Header() const { return FHeader; }
  void SetHeader(TColor Value);
  TColor HeaderBorder() const { return FHeaderBorder; }
  void SetHeaderBorder(TColor Value);
  TColor HeaderFont() const { return FHeaderFont; }
  void SetHeaderFont(TColor Value);
  // Stored only: they show at the next paint.
  TColor Progress() const { return FProgress; }
  void SetProgress(TColor Value) { FProgress = Value; }
  TColor Selection() const { return FSelection; }
  void SetSelection(TColor Value) { FSelection = Value; }
  TColor SelectionFont() const { return FSelectionFont; }
  void SetSelectionFont(TColor Value) { FSelectionFont = Value; }

  // Takes over the grid lines, header, progress and selection colours.
  void Assign(const TYBColorOptions& Source);

 private:
  void FooterChanged();
  void Changed();

  TYBSimpleGrid* FOwner;
  TColor FBorder = clGray;
  TColor FBottomRow = clWindow;
  TColor FFooter = 0x6B4041;
  TColor FFooterBorder = clBlack;
  TColor FFooterFont = clWhite;
  TColor FGridLines = 0xF0F0F0;
  TColor FHeader = 0x6B4041;
  TColor FHeaderBorder = clBlack;
  TColor FHeaderFont = clWhite;
  TColor FProgress = 0xFFB7B3;
  TColor FSelection = 0xFFDCAA;
  TColor FSelectionFont = clWindowText;
};

// An in-place editor as the grid drives it.
class IInplace {
 public:
  virtual ~IInplace() = default;
  virtual char16_t GetLastInput() const = 0;
  virtual std::string GetText() const = 0;
  virtual bool GetVisible() const = 0;
  virtual void SetEditorBounds(int Left, int Top, int Width, int Height) = 0;
  // Focuses the editor; all selected, or the caret at SelStart when that is 0 or more.
  virtual void StartEditor(const std::string& Text, bool SelectAll, int SelStart) = 0;
  virtual void SetVisible(bool Value) = 0;
};

// Tab reaches the key handler instead of moving the focus; Tab, Enter and Esc end the edit,
// and so does the focus leaving for another control of the window.
class TExtEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TExtEdit(QWidget* AParent) : QLineEdit(AParent) {}

  // Returns true when the key is consumed.
  std::function<bool(QKeyEvent*)> OnKeyPress;
  std::function<void()> OnExit;

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
};

class TCustomInplace : public IInplace {
 public:
  explicit TCustomInplace(TYBSimpleGrid* AOwner);

 protected:
  QPointer<TYBSimpleGrid> FOwner;
  std::function<void(IInplace& Sender)> FOnEndEdit;
};

// The grid's own editor; releasing the last reference deletes the line edit later, so that it
// may be released from inside the edit's own handlers.
class TInplaceEdit : public TCustomInplace, public std::enable_shared_from_this<TInplaceEdit> {
 public:
  explicit TInplaceEdit(TYBSimpleGrid* AOwner);
  ~TInplaceEdit() override;

  char16_t GetLastInput() const override { return FLastInput; }
  std::string GetText() const override;
  bool GetVisible() const override;
  void SetEditorBounds(int Left, int Top, int Width, int Height) override;
  void StartEditor(const std::string& Text, bool SelectAll, int SelStart) override;
  void SetVisible(bool Value) override;

  // Shift held with the last Tab.
  bool LastShift() const { return FLastShift; }
  TExtEdit* Edit() const { return FEdit; }

 private:
  bool KeyPress(QKeyEvent* e);
  void Exit();

  QPointer<TExtEdit> FEdit;
  char16_t FLastInput = 0;
  bool FLastShift = false;
};

class TYBSimpleGrid : public QAbstractScrollArea, public TYBSimpleGridCore {
  Q_OBJECT

 public:
  explicit TYBSimpleGrid(QWidget* AOwner = nullptr);
  ~TYBSimpleGrid() override;

  // Events with a canvas or an editor; the others are the core's.
  std::function<void(TYBSimpleGrid&, TYBNode Node, int Column, std::shared_ptr<IInplace>& AEditor)>
      OnCreateEditor;
  std::function<void(TYBSimpleGrid&, TYBNode Node, int Column, int& ImageIndex)> OnGetImage;
  std::function<void(TYBSimpleGrid&, TYBNode Node, int Column, const TRect& CellRect,
                     int& ImageIndex, QPoint& ImagePos)>
      OnGetImageEx;
  std::function<void(TYBSimpleGrid&, TYBNode Node, int Column, TProgressOption& ProgressOption)>
      OnGetProgress;
  std::function<void(TYBSimpleGrid&, QPainter& TargetCanvas, TYBNode Node, int Column,
                     TYBPaintSource PaintSource)>
      OnPaintText;
  std::function<void(TYBSimpleGrid&, TYBNode Node, int Column, TYBPaddingElement PaddingElement,
                     TRect& PaddingRect)>
      OnGetPadding;
  std::function<void(TYBSimpleGrid&, int Column, QPainter& TargetCanvas, const TRect& CellRect,
                     TYBDrawHeaderStage DrawHeaderStage, bool& Handled)>
      OnDrawHeaderCell;
  std::function<void(TYBSimpleGrid&, QPainter& TargetCanvas, const TRect& DisplayRect)>
      OnDrawBottomRow;
  std::function<void(TYBSimpleGrid&, QPoint ClickPos, const TRect& DisplayRect)> OnBottomRowClick;
  // Before the grid's own key handling; a key set to 0 is not handled further.
  std::function<void(TYBSimpleGrid&, int& Key, Qt::KeyboardModifiers Shift)> OnKeyDown;
  std::function<void(TYBSimpleGrid&, QChar& Key)> OnKeyPress;

  TBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TBorderStyle Value);
  TColor Color() const { return FColor; }
  void SetColor(TColor Value);
  // The colour of the grid font.
  TColor FontColor() const { return FFontColor; }
  void SetFontColor(TColor Value);
  TYBColorOptions& ColorOptions() { return FColorOptions; }
  void SetColorOptions(const TYBColorOptions& Value) { FColorOptions.Assign(Value); }
  void SetScrollBarOptions(TYBScrollBarOptions Value);
  TImageList* Images() const { return FImages; }
  void SetImages(TImageList* Value);
  int PixelsPerInch() const { return FPixelsPerInch; }
  QPoint OffsetXY() const { return {OffsetX(), OffsetY()}; }
  TYBMouseActions MouseActions() const { return FMouseActions; }

  bool ScrollIntoView(TYBNode Node, bool Horizontally = false);
  void RepaintCell(int AColumn, TYBNode ANode);
  void RepaintNode(TYBNode ANode);
  void RepaintFooter();
  // A scroll bar request as the bars send it.
  void ScrollVertBy(TYBScrollCode Code, int TrackPos = 0);
  void ScrollHorzBy(TYBScrollCode Code, int TrackPos = 0);

  bool EditNode(TYBNode ANode, int AColumn);
  bool EndEditNode();
  bool CancelEditNode();
  bool IsEditing() const;
  // The editor in use, none when released.
  std::shared_ptr<IInplace> Editor() const { return FInplaceStub; }

  void RefreshScrollBars() override;
  // The editor's end-edit notification.
  void InplaceEndEdit(IInplace& Sender);
  // Queued by an editor that ended; releases it unless another editor has started since.
  void PostRelease(const IInplace* Sender);

  // Dispatchers of the events above; each answers whether a handler is assigned unless said
  // otherwise.
  virtual bool DoOnCreateEditor(TYBNode Node, int Column, std::shared_ptr<IInplace>& Editor);
  // True when the index is 0 or more.
  virtual bool DoOnGetImage(TYBNode Node, int Column, int& ImageIndex);
  // True when the index names an image of the list.
  virtual bool DoOnGetImageEx(TYBNode Node, int Column, QPoint& ImagePos, int& ImageIndex,
                              const TRect& CellRect);
  // True when the handler changed the record.
  virtual bool DoOnGetProgress(TYBNode Node, int Column, TProgressOption& ProgressOption);
  virtual bool DoOnPaintText(QPainter& TargetCanvas, TYBNode Node, int Column,
                             TYBPaintSource PaintSource);
  virtual bool DoOnGetPadding(TYBNode Node, int Column, TYBPaddingElement PaddingElement,
                              TRect& PaddingRect);
  // Answers Handled.
  virtual bool DoOnDrawHeaderCell(int Column, QPainter& TargetCanvas, const TRect& CellRect,
                                  TYBDrawHeaderStage DrawHeaderStage);
  virtual bool DoOnDrawBottomRow(QPainter& TargetCanvas, const TRect& DisplayRect);
  virtual bool DoOnBottomRowClick(QPoint ClickPos, const TRect& DisplayRect);

  // The display rectangle of the bottom row.
  TRect BottomRowRect() const;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

  void Repaint() override;
  void ScrollVertTo(int offset) override;
  void OpenEditor(const TYBEditStart& start) override;
  int CellImageWidth(TYBNode node, int column) override;

 private:
  friend class TYBColorOptions;

  // Paint steps, in YB.SimpleGrid.Paint.cpp.
  void PaintRows(QPainter& p);
  void PaintCell(QPainter& p, int row, TYBNode node, int column, const QColor& textColor);
  void PaintHeader(QPainter& p);
  void PaintFooter(QPainter& p);
  void PaintBottomRow(QPainter& p);
  void PaintFocusRect(QPainter& p);

  void ApplyScrollBars();
  void ApplyBorder();
  void ReleaseEditor();
  void TakeFocus();
  void StartEditFocused(const std::string* typed);
  bool HandleKey(int key, Qt::KeyboardModifiers modifiers);
  void ResetCursor();

  TBorderStyle FBorderStyle = bsSingle;
  TColor FColor = clWindow;
  TColor FFontColor = clWindowText;
  TYBColorOptions FColorOptions{this};
  TYBMouseActions FMouseActions;
  int FMouseTemp = -1;
  int FPixelsPerInch = 96;
  QPointer<TImageList> FImages;
  QMetaObject::Connection FImagesConnection;
  std::shared_ptr<IInplace> FInplaceStub;
  uint64_t FEditorGeneration = 0;
  bool FDestroying = false;
  bool FApplyingBars = false;
  bool FSplitCursor = false;
};
