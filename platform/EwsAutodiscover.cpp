#include "platform/EwsAutodiscover.h"

#include <deque>

#include "platform/EwsSoap.h"
#include "platform/EwsXml.h"
#include "platform/Text.h"

namespace platform {

namespace {

bool IsHttps(std::string_view url) {
  return StartsText("https://", url);
}

std::string DomainOf(std::string_view email) {
  size_t at = email.rfind('@');
  if (at == std::string_view::npos) return {};
  return LowerCase(Trim(email.substr(at + 1)));
}

}  // namespace

std::vector<std::string> EwsAutodiscoverUrls(std::string_view email) {
  std::string domain = DomainOf(email);
  // A domain that could change the URL's shape is no domain.
  if (domain.empty() || domain.find_first_of("/?#@\\ ") != std::string::npos) return {};
  // The domain itself first, then its autodiscover subdomain; the caller tries them in this order.
  return {"https://" + domain + "/autodiscover/autodiscover.xml",
          "https://autodiscover." + domain + "/autodiscover/autodiscover.xml"};
}

// The address is escaped because it becomes element text.
std::string EwsBuildAutodiscoverRequest(std::string_view email) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/"
         "requestschema/2006\"><Request><EMailAddress>" +
         EwsXmlEscape(email) +
         "</EMailAddress><AcceptableResponseSchema>http://schemas.microsoft.com/exchange/"
         "autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema></Request>"
         "</Autodiscover>";
}

EwsAutodiscoverAnswer EwsParseAutodiscoverAnswer(std::string_view body) {
  EwsAutodiscoverAnswer answer;
  pugi::xml_document doc;
  // A body that does not parse, or whose root element has another local name, is reported through
  // Value.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8) ||
      EwsLocalName(doc.document_element().name()) != "Autodiscover") {
    answer.Value = "the answer is no Autodiscover document";
    return answer;
  }
  pugi::xml_node response = EwsChild(doc.document_element(), "Response");
  pugi::xml_node error = EwsChild(response, "Error");
  // The server's message is preferred; without one the error code stands in.
  if (error) {
    answer.Value = Trim(EwsChild(error, "Message").text().get());
    if (answer.Value.empty())
      answer.Value = "error " + Trim(EwsChild(error, "ErrorCode").text().get());
    return answer;
  }
  pugi::xml_node account = EwsChild(response, "Account");
  std::string action = Trim(EwsChild(account, "Action").text().get());
  if (action == "redirectAddr") {
    answer.Action = EwsAutodiscoverAnswer::Kind::RedirectAddress;
    answer.Value = Trim(EwsChild(account, "RedirectAddr").text().get());
  } else if (action == "redirectUrl") {
    answer.Action = EwsAutodiscoverAnswer::Kind::RedirectUrl;
    answer.Value = Trim(EwsChild(account, "RedirectUrl").text().get());
  } else {
    // Only the first EXCH and first EXPR protocols with a URL count, and the EXCH one wins
    // whatever their order.
    std::string internal, external;
    for (pugi::xml_node p = account.first_child(); p; p = p.next_sibling()) {
      if (p.type() != pugi::node_element || EwsLocalName(p.name()) != "Protocol") continue;
      std::string type = Trim(EwsChild(p, "Type").text().get());
      std::string url = Trim(EwsChild(p, "EwsUrl").text().get());
      if (type == "EXCH" && internal.empty()) internal = url;
      if (type == "EXPR" && external.empty()) external = url;
    }
    answer.Value = !internal.empty() ? internal : external;
    answer.Action = answer.Value.empty() ? EwsAutodiscoverAnswer::Kind::Error
                                         : EwsAutodiscoverAnswer::Kind::Settings;
    if (answer.Value.empty()) answer.Value = "the answer names no EWS URL";
    return answer;
  }
  // Reached only by the two redirect kinds: a redirect naming no target becomes an error.
  if (answer.Value.empty()) {
    answer.Action = EwsAutodiscoverAnswer::Kind::Error;
    answer.Value = "a redirect without target";
  }
  return answer;
}

std::string EwsAutodiscover(HttpClient& http, std::string email,
                            const EwsAutodiscoverOptions& options) {
  auto log = [&](NetLogLevel level, const std::string& text) {
    if (options.Log) options.Log(level, text);
  };
  // Autodiscover follows redirects itself; the client refuses them again afterwards.
  struct AcceptRedirects {
    HttpClient& http;
    explicit AcceptRedirects(HttpClient& h) : http(h) { http.SetAcceptRedirects(true); }
    ~AcceptRedirects() { http.SetAcceptRedirects(false); }
  } acceptRedirects(http);
  std::deque<std::string> queue;
  // options.Urls replaces the domain-derived defaults; after an address redirect the defaults come
  // from the new address.
  auto restart = [&] {
    queue.clear();
    for (auto& url : options.Urls.empty() ? EwsAutodiscoverUrls(email) : options.Urls)
      queue.push_back(url);
  };
  restart();
  std::string lastFailure = "no Autodiscover URL for the address";
  // One counter serves HTTP, URL and address redirects: with MaxRedirects 2 the third redirect
  // ends the search with "too many redirects".
  int redirects = 0;
  auto redirectAllowed = [&] {
    if (++redirects <= options.MaxRedirects) return true;
    lastFailure = "too many redirects";
    return false;
  };
  while (!queue.empty()) {
    std::string url = queue.front();
    queue.pop_front();
    // lastFailure keeps only the latest reason, which is what the final exception reports.
    if (!IsHttps(url)) {
      lastFailure = "not HTTPS: " + HttpUrlForLog(url);
      log(NetLogLevel::Warning, "Autodiscover: refused " + lastFailure);
      continue;
    }
    log(NetLogLevel::Debug, "Autodiscover: asking " + HttpUrlForLog(url));
    HttpResponse response;
    try {
      // Authorize runs before every post, redirected ones included.
      if (options.Authorize) options.Authorize(http);
      response = http.Post(url, EwsBuildAutodiscoverRequest(email),
                           {{"Content-Type", "text/xml; charset=utf-8"}});
    } catch (const EHttpError& e) {
      lastFailure = e.what();
      log(NetLogLevel::Warning, "Autodiscover: " + lastFailure);
      continue;
    }
    if (response.Status >= 300 && response.Status < 400) {
      std::string location = Trim(response.Header("Location"));
      if (!IsHttps(location)) {
        lastFailure = "redirect to a URL that is not HTTPS from " + HttpUrlForLog(url);
        log(NetLogLevel::Warning, "Autodiscover: refused " + lastFailure);
        continue;
      }
      if (!redirectAllowed()) break;
      // At the front, the redirect target is tried before the remaining candidates.
      queue.push_front(location);
      continue;
    }
    EwsAutodiscoverAnswer answer = EwsParseAutodiscoverAnswer(response.Body);
    switch (answer.Action) {
      case EwsAutodiscoverAnswer::Kind::Settings:
        if (!IsHttps(answer.Value)) {
          lastFailure = "EWS URL that is not HTTPS: " + HttpUrlForLog(answer.Value);
          log(NetLogLevel::Warning, "Autodiscover: refused " + lastFailure);
          // Inside the switch, continue goes on to the next queued URL.
          continue;
        }
        log(NetLogLevel::Debug, "Autodiscover: EWS URL " + HttpUrlForLog(answer.Value));
        return answer.Value;
      case EwsAutodiscoverAnswer::Kind::RedirectAddress:
        if (!redirectAllowed()) break;
        log(NetLogLevel::Debug, "Autodiscover: redirected to the address " + answer.Value);
        // The new address replaces email for the request body, the default URLs and the final
        // error text.
        email = answer.Value;
        restart();
        continue;
      case EwsAutodiscoverAnswer::Kind::RedirectUrl:
        if (!IsHttps(answer.Value)) {
          lastFailure = "redirect to a URL that is not HTTPS: " + HttpUrlForLog(answer.Value);
          log(NetLogLevel::Warning, "Autodiscover: refused " + lastFailure);
          continue;
        }
        if (!redirectAllowed()) break;
        queue.push_front(answer.Value);
        continue;
      case EwsAutodiscoverAnswer::Kind::Error:
        lastFailure = answer.Value + " (" + HttpUrlForLog(url) + ")";
        log(NetLogLevel::Warning, "Autodiscover: " + lastFailure);
        continue;
    }
    // Reached only when redirectAllowed refused inside the switch.
    break;  // too many redirects
  }
  // The queue ran empty or the redirect limit was hit.
  throw EEwsError("Autodiscover found no EWS URL for " + email + ": " + lastFailure, "");
}

}  // namespace platform
