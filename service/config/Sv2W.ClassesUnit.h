#pragma once

#include <memory>
#include <string>
#include <vector>

struct TKeyValuePair {
  std::string Key;
  std::string Value;
};

// An ordered list of key/value pairs; keys may repeat.
class IKeyValueList {
 public:
  virtual ~IKeyValueList() = default;
  // Appends the pair; answers its index.
  virtual int Add(const std::string& AKey, const std::string& AValue) = 0;
  // By key, ignoring ASCII letter case; pairs of equal keys keep their order.
  virtual void Sort() = 0;
  virtual void SortDesc() = 0;
  // The pairs in list order.
  virtual const std::vector<TKeyValuePair>& GetEnumerator() const = 0;

  auto begin() const { return GetEnumerator().begin(); }
  auto end() const { return GetEnumerator().end(); }
};

class TKeyValueList : public IKeyValueList {
 public:
  TKeyValueList();
  int Add(const std::string& AKey, const std::string& AValue) override;
  void Sort() override;
  void SortDesc() override;
  const std::vector<TKeyValuePair>& GetEnumerator() const override { return FItems; }

 private:
  std::vector<TKeyValuePair> FItems;
};

// An ordered list of texts without empty texts and without duplicates; two texts are equal when
// their Unicode case foldings are.
class ITextList {
 public:
  virtual ~ITextList() = default;
  // Raises EArgumentOutOfRangeException outside 0 .. Count() - 1.
  virtual const std::string& GetItem(int AIndex) const = 0;
  // Appends the text; answers its index, the index of the equal text already present, or -1
  // for the empty text.
  virtual int Add(const std::string& AText) = 0;
  virtual void AddRange(const std::vector<std::string>& ATextArray) = 0;
  virtual void Clear() = 0;
  virtual int Count() const = 0;
  virtual const std::vector<std::string>& GetEnumerator() const = 0;
  // 'a','b''c' ; the empty list gives "".
  virtual std::string ToCommaText() const = 0;
  virtual std::vector<std::string> ToArray() const = 0;

  auto begin() const { return GetEnumerator().begin(); }
  auto end() const { return GetEnumerator().end(); }
};

class TTextList : public ITextList {
 public:
  // A new, empty list.
  static std::shared_ptr<ITextList> Construct();

  const std::string& GetItem(int AIndex) const override;
  int Add(const std::string& AText) override;
  void AddRange(const std::vector<std::string>& ATextArray) override;
  void Clear() override;
  int Count() const override { return static_cast<int>(FItems.size()); }
  const std::vector<std::string>& GetEnumerator() const override { return FItems; }
  std::string ToCommaText() const override;
  std::vector<std::string> ToArray() const override { return FItems; }

 private:
  std::vector<std::string> FItems;
  std::vector<std::string> FFolded;  // FoldCase of each item, same index
};
