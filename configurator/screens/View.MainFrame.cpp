/*
 * Shows the overview: a title, three paragraphs and a line of counts taken from the model. Queued
 * broker observers for session checksum updates and for any model change call ModelChanged.
 * ModelChanged redraws at once while the view is visible and otherwise sets mustUpdateGui_, so
 * that the next showEvent redraws. The flag starts true, so the first show fills the text.
 */
#include "configurator/screens/View.MainFrame.h"

#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/app/Main.UiQueue.h"
#include "configurator/model/Model.InstancesUnit.h"

namespace {

QString Paragraph(const QString& text, int size, bool bold = false) {
  // The text is HTML-escaped so that a "<" in it shows as itself, and two breaks follow each
  // paragraph.
  return QString(
             "<span style=\"font-family:'Segoe UI'; color:#ffffff; font-size:%1pt;%2\">%3"
             "</span><br><br>")
      .arg(size)
      .arg(bold ? " font-weight:bold;" : "")
      .arg(text.toHtmlEscaped());
}

}  // namespace

TViewMain::TViewMain(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(36, 36, 36, 0);
  text_ = new QTextEdit(this);
  text_->setReadOnly(true);
  text_->setFrameShape(QFrame::NoFrame);
  // Only a text longer than the screen shows its scroll bar.
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The text edit alone: a rule without selector would reach its scroll bar too and leave it
  // drawn without arrows.
  text_->setStyleSheet("QTextEdit { background: transparent; }");
  text_->document()->setDocumentMargin(48);
  layout->addWidget(text_);
  auto observer = QueuedObserver<TViewMain>(
      this, [](TViewMain& view, const std::string&) { view.ModelChanged(); });
  TBroker::AddObserver(broker::kApplication, broker::kAfterUpdateSessionChecksums, observer);
  TBroker::AddObserver(broker::kModelChange, kBrokerAnyId, observer);
}

TViewMain::~TViewMain() {
  TBroker::RemoveObserver(broker::kApplication, broker::kAfterUpdateSessionChecksums, this);
  TBroker::RemoveObserver(broker::kModelChange, kBrokerAnyId, this);
}

QString TViewMain::PlainText() const {
  return text_->toPlainText();
}

int TViewMain::CountLinks() {
  const TEpList& displays = TModel::EpList();
  const TSmtpList& mailboxes = TModel::ExchangeList();
  int links = 0;
  for (int i = 0; i < displays.Count(); ++i) {
    const int mapId = displays.Items(i).MapId();
    // Only positive map ids count. Each display whose id some mailbox carries counts once, so two
    // displays with map id 5 and one mailbox with 5 give 2.
    if (mapId > 0 && mailboxes.IndexOfMapId(mapId) >= 0) ++links;
  }
  return links;
}

void TViewMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (mustUpdateGui_) UpdateGui();
}

void TViewMain::ModelChanged() {
  if (isVisible())
    UpdateGui();
  else
    mustUpdateGui_ = true;
}

void TViewMain::UpdateGui() {
  mustUpdateGui_ = false;
  // kOverviewCounts takes the mailbox count, the display count and the link count, in that order.
  const QString counts = QString(texts::kOverviewCounts)
                             .arg(TModel::ExchangeList().Count())
                             .arg(TModel::EpList().Count())
                             .arg(CountLinks());
  text_->setHtml(Paragraph(texts::kOverviewTitle, 20, true) + Paragraph(texts::kOverview1, 11) +
                 Paragraph(texts::kOverview2, 11) + Paragraph(texts::kOverview3, 11) +
                 Paragraph(counts, 11));
}
