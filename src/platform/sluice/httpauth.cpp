/*
 * Reads WWW-Authenticate values into challenges and builds the Authorization values that answer
 * them. parseChallenges() runs a ChallengeReader over each value; digestAuthorization() takes the
 * resulting list, ranks its entries with digestRank() and hashes the login for the best one. The
 * Basic and bearer functions work apart from that path. Nothing is kept between calls, so it is up
 * to the caller how often a challenge is answered.
 */
#include "httpauth.h"

#include "headercheck.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace Sluice {

namespace {

// Whether c can stand in a token. The slash is accepted as well, since base64 data after a scheme
// may hold it; "=" is not, because readParams() needs it to end a name.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
    case '/':
        return true;
    default:
        return false;
    }
}

// A cursor over one header value. It moves forward, except where readParams() steps back to a name
// that begins the next challenge. It may end past the text, so every read tests it against the
// size first.
class ChallengeReader
{
public:
    explicit ChallengeReader(const QByteArray &text)
        : text(text)
    { }

    void readInto(QList<AuthChallenge> *challenges)
    {
        while (pos < text.size()) {
            skipBlanks();
            if (pos < text.size() && text.at(pos) == ',') {
                ++pos;
                continue;
            }
            const QByteArray scheme = token();
            if (scheme.isEmpty()) {
                ++pos; // a stray character; the next challenge may still be readable
                continue;
            }
            AuthChallenge challenge;
            challenge.scheme = scheme.toLower();
            readParams(&challenge);
            challenges->append(challenge);
        }
    }

private:
    void skipBlanks()
    {
        while (pos < text.size() && (text.at(pos) == ' ' || text.at(pos) == '\t')) {
            ++pos;
        }
    }

    QByteArray token()
    {
        const int start = pos;
        while (pos < text.size() && isTokenChar(text.at(pos))) {
            ++pos;
        }
        return text.mid(start, pos - start);
    }

    // Parameters run until a name without "=" after it, which begins the next challenge.
    void readParams(AuthChallenge *challenge)
    {
        while (true) {
            skipBlanks();
            if (pos < text.size() && text.at(pos) == ',') {
                ++pos;
                skipBlanks();
            }
            const int start = pos;
            const QByteArray name = token();
            skipBlanks();
            if (name.isEmpty() || pos >= text.size() || text.at(pos) != '=') {
                // In 'Basic realm="a", Digest nonce="b"' no "=" follows "Digest", so the cursor
                // returns to its first letter and readInto() takes it as a scheme.
                pos = start;
                return;
            }
            ++pos;
            skipBlanks();
            QByteArray value;
            if (pos < text.size() && text.at(pos) == '"') {
                ++pos;
                while (pos < text.size() && text.at(pos) != '"') {
                    // A backslash is dropped and the byte after it taken as it is, even a quote;
                    // one that ends the text stands for itself.
                    if (text.at(pos) == '\\' && pos + 1 < text.size()) {
                        ++pos;
                    }
                    value.append(text.at(pos));
                    ++pos;
                }
                // Past the closing quote, or one past the end of the text if the quote is missing.
                ++pos;
            } else {
                value = token();
                // The padding of a token68 value.
                while (pos < text.size() && text.at(pos) == '=') {
                    ++pos;
                }
            }
            // A repeated name keeps its last value, as insert() replaces.
            challenge->params.insert(name.toLower(), value);
        }
    }

    // Not a copy: the header value must outlive the reader.
    const QByteArray &text;
    int pos = 0;
};

// Undoes the unescaping in readParams(), so that a realm or nonce goes back as the server wrote
// it: a"b becomes "a\"b".
QByteArray quoted(const QByteArray &value)
{
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.append('\\');
        }
        out.append(c);
    }
    return out + '"';
}

struct DigestAlgorithm
{
    const char *name;
    QCryptographicHash::Algorithm hash;
    bool session;
};

// Strongest first: the index is the rank digestRank() returns, so the order of the rows decides
// which challenge wins. Names are in lower case, as the lookup lowers the server's.
const DigestAlgorithm digestAlgorithms[] = {
    {"sha-256", QCryptographicHash::Sha256, false},
    {"sha-256-sess", QCryptographicHash::Sha256, true},
    {"md5", QCryptographicHash::Md5, false},
    {"md5-sess", QCryptographicHash::Md5, true},
};

// The rank of a challenge's algorithm (lower is stronger), or -1 when it cannot be answered.
int digestRank(const AuthChallenge &challenge)
{
    if (challenge.scheme != "digest" || challenge.params.value("nonce").isEmpty()) {
        return -1;
    }
    const QByteArray qop = challenge.params.value("qop");
    // Without qop the older form of the response is used. A list needs "auth" in it:
    // "auth-int,auth" can be answered, "auth-int" alone cannot.
    if (!qop.isEmpty()) {
        bool auth = false;
        for (const QByteArray &option : qop.split(',')) {
            auth = auth || option.trimmed().toLower() == "auth";
        }
        if (!auth) {
            return -1;
        }
    }
    const QByteArray algorithm = challenge.params.value("algorithm", "MD5").toLower();
    for (int i = 0; i < int(std::size(digestAlgorithms)); ++i) {
        if (algorithm == digestAlgorithms[i].name) {
            return i;
        }
    }
    return -1;
}

// A server's words in an error: printable ASCII only, so that no line break or terminal control
// reaches a log, and short enough for one line.
QString shownServerText(const QByteArray &value, int maxLength)
{
    QString text;
    for (const char c : value) {
        // Tested before appending, so a value of exactly maxLength bytes gets no dots, while 65
        // bytes with a limit of 64 give 64 characters and "...".
        if (text.size() >= maxLength) {
            text += QStringLiteral("...");
            break;
        }
        text += (c >= 0x20 && c < 0x7f) ? QLatin1Char(c) : QLatin1Char('?');
    }
    return text;
}

} // namespace

// Takes a run of allowed characters, then only "=" up to the end: "ab==" passes, while "a=b" stops
// at index 2 of 3 and fails, as do "=" and an empty token.
bool isBearerToken(const QByteArray &token)
{
    int i = 0;
    while (i < token.size()) {
        const char c = token.at(i);
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '+'
            || c == '/';
        if (!allowed) {
            break;
        }
        ++i;
    }
    if (i == 0) {
        return false;
    }
    while (i < token.size() && token.at(i) == '=') {
        ++i;
    }
    return i == token.size();
}

QString bearerChallengeReason(const AuthChallenge &challenge)
{
    const QString error = shownServerText(challenge.params.value("error"), 64);
    const QString description = shownServerText(challenge.params.value("error_description"), 200);
    if (error.isEmpty() || description.isEmpty()) {
        return error + description;
    }
    return error + QLatin1String(": ") + description;
}

QList<AuthChallenge> parseChallenges(const QList<QByteArray> &values)
{
    QList<AuthChallenge> challenges;
    for (const QByteArray &value : values) {
        // A new reader for each value, so parameters never run on from one header line into the
        // next.
        ChallengeReader(value).readInto(&challenges);
    }
    return challenges;
}

QByteArray basicAuthorization(const QString &user, const QString &password)
{
    // The server splits the login at the first colon, so a password may hold colons but a user
    // name may not.
    const QByteArray login = user.toUtf8() + ':' + password.toUtf8();
    return "Basic " + login.toBase64();
}

QByteArray digestAuthorization(const QList<AuthChallenge> &challenges, const QString &user,
    const QString &password, const QByteArray &method, const QByteArray &target)
{
    const AuthChallenge *best = nullptr;
    int bestRank = -1;
    for (const AuthChallenge &challenge : challenges) {
        const int rank = digestRank(challenge);
        // With equal ranks the first challenge stays, as only a lower rank replaces it.
        if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
            best = &challenge;
            bestRank = rank;
        }
    }
    if (!best) {
        return {};
    }
    const DigestAlgorithm &algorithm = digestAlgorithms[bestRank];
    const auto hex = [&algorithm](const QByteArray &data) {
        return QCryptographicHash::hash(data, algorithm.hash).toHex();
    };
    const QByteArray realm = best->params.value("realm");
    const QByteArray nonce = best->params.value("nonce");
    const bool withQop = best->params.contains("qop");
    // Filled as four 32-bit words, which toHex() turns into 32 characters that need no escaping.
    QByteArray cnonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(
        reinterpret_cast<quint32 *>(cnonce.data()), cnonce.size() / int(sizeof(quint32)));
    cnonce = cnonce.toHex();
    // The count of a nonce's first use; as no count is kept, a nonce should be answered only once.
    const QByteArray count = "00000001";

    QByteArray ha1 = hex(user.toUtf8() + ':' + realm + ':' + password.toUtf8());
    // The session forms bind the login hash to this nonce and cnonce by hashing it again.
    if (algorithm.session) {
        ha1 = hex(ha1 + ':' + nonce + ':' + cnonce);
    }
    // The server computes this hash too, so method and target must be exactly those of the request
    // line.
    const QByteArray ha2 = hex(method + ':' + target);
    const QByteArray response = withQop
        ? hex(ha1 + ':' + nonce + ':' + count + ':' + cnonce + ":auth:" + ha2)
        : hex(ha1 + ':' + nonce + ':' + ha2);

    // The algorithm goes back unquoted in the server's own spelling; digestRank() has already
    // matched it to a known name.
    QByteArray header = "Digest username=" + quoted(user.toUtf8()) + ", realm=" + quoted(realm)
        + ", nonce=" + quoted(nonce) + ", uri=" + quoted(target) + ", algorithm="
        + best->params.value("algorithm", "MD5") + ", response=" + quoted(response);
    if (withQop) {
        header += ", qop=auth, nc=" + count + ", cnonce=" + quoted(cnonce);
    }
    if (best->params.contains("opaque")) {
        header += ", opaque=" + quoted(best->params.value("opaque"));
    }
    // The server chose realm, nonce and opaque: a line break among them must not reach the wire.
    return isValidHeaderValue(header) ? header : QByteArray();
}

} // namespace Sluice
