/*
 * Builds the widget for one navigation entry when it is first shown. Indices 1 to 3 get their
 * configuration screens, wired to the prompts and to either the session or a source of the
 * session's next map id; any other index gets a centred label with the entry's caption.
 */
#include <QLabel>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.MappingConfigFrame.h"

QWidget* CreateConfigView(int index, QWidget* parent, TSessionData& session,
                          const std::shared_ptr<IPrompts>& prompts) {
  // Holds the session by reference, so the session must outlive the screens that draw ids through
  // it.
  auto nextMapId = [&session] { return session.GetNextMapId(); };
  if (index == 1) {
    auto* view = new TViewExchangeConfig(parent);
    view->SetPrompts(prompts);
    view->SetSession(&session);
    return view;
  }
  if (index == 2) {
    auto* view = new TViewEndpointConfig(parent);
    view->SetPrompts(prompts);
    view->SetNextMapIdSource(nextMapId);
    return view;
  }
  if (index == 3) {
    auto* view = new TViewMappingConfig(parent);
    view->SetPrompts(prompts);
    view->SetNextMapIdSource(nextMapId);
    return view;
  }
  // No screen of its own: the caption stands in.
  auto* view = new QLabel(QString::fromUtf8(texts::kNaviCaptions[index]), parent);
  view->setAlignment(Qt::AlignCenter);
  return view;
}
