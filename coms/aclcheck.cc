// The access-list tests of `Acl` (object/acl.h). They ask the caller's
// `Principal` for its groups and names, so they live with principals.

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "coms/principal.h"
#include "object/acl.h"

namespace {

constexpr char kAdministrators[] = "Administrators";
// Entry principals are taken into areas of these sizes; longer ones never match.
constexpr size_t kMaxPrincipalName = 256;
constexpr size_t kMaxDomainPart = 128;
constexpr size_t kFirstEntryField = 5;

// Splits at `delimiter`: an empty piece between two delimiters counts, a
// delimiter at the very end adds no empty last piece.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool equalsIgnoreCase(std::string_view a, const char* b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Whether the caller holds one of the comma-separated principal names.
bool containsAnyName(const Principal* principal, const char* names) {
    if (names == nullptr) return false;
    for (std::string_view name : split(names, ',')) {
        if (name.empty()) continue;
        if (principal->containsPrincipalName(std::string(name).c_str())) return true;
    }
    return false;
}

}  // namespace

bool Acl::isPrincipalMatch(const Principal* principal, char* owners, char* groupOwners,
                           char* entryPrincipal) {
    if (principal == nullptr || entryPrincipal == nullptr) return false;
    std::string_view p(entryPrincipal);
    size_t at = p.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view name = p.substr(0, at);
    std::string_view rest = p.substr(at + 1);
    if (name.size() >= kMaxPrincipalName || rest.size() >= kMaxDomainPart) return false;
    if (rest.size() < 3 || rest[rest.size() - 2] != '/') return false;
    std::string_view domain = rest.substr(0, rest.size() - 2);

    if (equalsIgnoreCase(domain, "builtin")) {
        if (equalsIgnoreCase(name, "everyone")) return true;
        if (equalsIgnoreCase(name, "owner")) return containsAnyName(principal, owners);
        if (equalsIgnoreCase(name, "groupowner")) return containsAnyName(principal, groupOwners);
        return false;
    }
    // Names of the H- domains are never granted through an entry.
    if (domain.substr(0, 2) == "H-") return false;
    return principal->containsPrincipalName(entryPrincipal);
}

bool Acl::hasPermission(const Principal* principal, const Acl* acl, const char* permission,
                        char** groups) {
    if (principal == nullptr || acl == nullptr || permission == nullptr) return false;
    if (principal->containsVantrelGroup(kAdministrators)) return true;
    if (groups != nullptr) {
        for (char** g = groups; *g != nullptr; g++) {
            if (principal->containsVantrelGroup(*g)) return true;
        }
    }
    if (acl->getText() == nullptr) return false;

    std::vector<std::string_view> fields = split(acl->getText(), '`');
    std::string owners = fields.size() > 1 ? std::string(fields[1]) : std::string();
    std::string groupOwners = fields.size() > 2 ? std::string(fields[2]) : std::string();
    for (size_t i = kFirstEntryField; i < fields.size(); i++) {
        std::vector<std::string_view> elements = split(fields[i], ',');
        if (elements.size() < 3) continue;
        bool names = false;
        for (size_t k = 2; k < elements.size() && !names; k++) names = elements[k] == permission;
        if (!names) continue;
        std::string entryPrincipal(elements[1]);
        if (!isPrincipalMatch(principal, owners.data(), groupOwners.data(),
                              entryPrincipal.data())) {
            continue;
        }
        // The first deciding entry wins: a deny before an allow denies.
        return !elements[0].empty() && elements[0][0] == 'A';
    }
    return false;
}

bool Acl::hasAclPermission(const Principal* principal, const Acl* acl) {
    if (principal == nullptr) return false;
    if (principal->containsVantrelGroup(kAdministrators)) return true;
    if (acl == nullptr || acl->getText() == nullptr) return false;

    // Sized to the whole principal string, so that the names are never cut: a
    // cut name would match an owner that is only its beginning.
    const char* s = principal->getPrincipalString();
    size_t size = (s == nullptr ? 0 : strlen(s)) + 1;
    std::string login(size, '\0');
    std::string own(size, '\0');
    if (principal->getLoginUser(login.data(), size) != 0) login[0] = '\0';
    if (principal->getVantrelUser(own.data(), size) != 0) own[0] = '\0';
    login.resize(strlen(login.c_str()));
    own.resize(strlen(own.c_str()));

    std::string_view text(acl->getText());
    size_t first = text.find('`');
    if (first == std::string_view::npos) return false;
    size_t second = text.find('`', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view ownerField = text.substr(first + 1, second - first - 1);
    for (std::string_view owner : split(ownerField, ',')) {
        if (owner.empty()) continue;
        if ((!login.empty() && owner == login) || (!own.empty() && owner == own)) return true;
    }
    return false;
}
