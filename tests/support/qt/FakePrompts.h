#pragma once

// IPrompts for tests: every call is recorded, and each answer comes from a script filled
// beforehand. A call with no scripted answer left fails the test and answers as a cancel would.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configurator/controls/VOS.Prompts.h"

class TFakePrompts : public IPrompts {
 public:
  struct TCall {
    enum TKind { ckAsk, ckFile, ckColor } Kind;
    TPrompt Prompt;                // ckAsk
    TFileDialogOptions File;       // ckFile
    QString ColorTitle;            // ckColor
    TColor ColorInitial = clNone;  // ckColor
  };

  std::vector<TCall> Calls;
  std::deque<TPromptButton> Answers;
  // std::nullopt stands for a cancelled dialog.
  std::deque<std::optional<QString>> Files;
  std::deque<std::optional<TColor>> Colors;

  TPromptButton Ask(const TPrompt& APrompt) override {
    Calls.push_back(TCall{TCall::ckAsk, APrompt, {}, {}, clNone});
    if (Answers.empty()) {
      ADD_FAILURE() << "unexpected prompt: " << APrompt.Text.toStdString();
      return pbCancel;
    }
    const TPromptButton answer = Answers.front();
    Answers.pop_front();
    return answer;
  }

  bool TryChooseFile(const TFileDialogOptions& AOptions, QString& AFileName) override {
    Calls.push_back(TCall{TCall::ckFile, {}, AOptions, {}, clNone});
    if (Files.empty()) {
      ADD_FAILURE() << "unexpected file dialog: " << AOptions.Title.toStdString();
      return false;
    }
    const std::optional<QString> answer = Files.front();
    Files.pop_front();
    if (!answer) return false;
    AFileName = *answer;
    return true;
  }

  bool TryChooseColor(const QString& ATitle, TColor AInitial, TColor& AColor) override {
    Calls.push_back(TCall{TCall::ckColor, {}, {}, ATitle, AInitial});
    if (Colors.empty()) {
      ADD_FAILURE() << "unexpected colour dialog: " << ATitle.toStdString();
      return false;
    }
    const std::optional<TColor> answer = Colors.front();
    Colors.pop_front();
    if (!answer) return false;
    AColor = *answer;
    return true;
  }

  // The texts of the boxes asked so far, in order.
  std::vector<std::string> AskedTexts() const {
    std::vector<std::string> texts;
    for (const TCall& c : Calls)
      if (c.Kind == TCall::ckAsk) texts.push_back(c.Prompt.Text.toStdString());
    return texts;
  }
};
