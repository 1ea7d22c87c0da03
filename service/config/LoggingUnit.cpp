#include "service/config/LoggingUnit.h"

// Interim facade: the asynchronous logger is being built; until it lands, lines are dropped.

void TLog::Setup(const std::string&, const std::string&, int, bool) {}
void TLog::AddHeader(const std::string&, const std::string&) {}
void TLog::ClearHeader(const std::string&) {}
void TLog::WriteDebug(const std::string&) {}
void TLog::WriteDebug(const std::string&, const std::string&) {}
void TLog::WriteEmptyLine(const std::string&) {}
void TLog::WriteError(const std::string&) {}
void TLog::WriteError(const std::string&, const std::string&) {}
void TLog::WriteError(const std::string&, const std::string&, char) {}
void TLog::WriteError(const std::exception&) {}
void TLog::WriteError(const std::string&, const std::exception&) {}
void TLog::WriteFatal(const std::string&) {}
void TLog::WriteFatal(const std::string&, const std::string&) {}
void TLog::WriteHint(const std::string&) {}
void TLog::WriteHint(const std::string&, const std::string&) {}
void TLog::WriteWarning(const std::string&) {}
void TLog::WriteWarning(const std::string&, const std::string&) {}
std::shared_ptr<IhxLogging> TLog::Logger() { return nullptr; }
bool TLog::Flush(int) { return true; }
