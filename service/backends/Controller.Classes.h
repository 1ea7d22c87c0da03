#pragma once

#include <memory>
#include <string>
#include <vector>

// A list of distinct texts in the order first added; texts compare exactly.
class ISv2WList {
 public:
  virtual ~ISv2WList() = default;
  // The index of an equal text when present, else the index of the appended one.
  virtual int Add(const std::string& AValue) = 0;
  virtual int Count() const = 0;
  // The text at a position; raises outside the list.
  virtual const std::string& GetList(int AIndex) const = 0;

  std::vector<std::string>::const_iterator begin() const { return Items().begin(); }
  std::vector<std::string>::const_iterator end() const { return Items().end(); }

 protected:
  virtual const std::vector<std::string>& Items() const = 0;
};

class TSv2WList : public ISv2WList {
 public:
  static std::shared_ptr<ISv2WList> Construct();

  int Add(const std::string& AValue) override;
  int Count() const override { return static_cast<int>(FList.size()); }
  const std::string& GetList(int AIndex) const override;

 protected:
  const std::vector<std::string>& Items() const override { return FList; }

 private:
  std::vector<std::string> FList;
};
