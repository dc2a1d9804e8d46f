// A static DAV responder for the benchmarks: one thread, epoll, HTTP/1.1 keep-alive, every answer
// built at startup. It counts connections and requests on its data port and tells them on its
// control port, so that the client's connection use is measured rather than assumed.
//
// Usage: bench_responder SCENARIO N [BATCH]
//   SCENARIO: list-caldav, list-carddav, multiget-caldav, collections-caldav
// Prints "ports DATA CONTROL" on stdout once listening, on 127.0.0.1 only; ends on "GET /quit"
// at the control port, on SIGTERM, or when its standard input closes.

#include "benchdata.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace OsselBench;

namespace {

// One prepared HTTP answer. Connections share it through a pointer while sending, so it must not
// change once queued; how much has been sent is kept in the Connection instead.
struct Answer
{
    std::string head; // status line and headers
    std::string body;
};

// What one run serves. The position of an answer in the vector is the number route() returns, so
// the build functions and route() have to agree on the order.
struct Scenario
{
    std::string name;
    int n = 0;
    // Has to be positive before the multiget is built: it is the step of that loop and the divisor
    // in route().
    int batch = 0;
    std::vector<std::shared_ptr<Answer>> answers;
    // Maps a uid to its item number, not to its answer; route() divides by batch to get the
    // answer. Only buildMultiget fills it.
    std::unordered_map<std::string, int> indexOfUid;
};

std::shared_ptr<Answer> multistatus(std::string body)
{
    auto answer = std::make_shared<Answer>();
    answer->head = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                   "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    // Moved only after the head has taken the size, since a moved-from string no longer tells its
    // length.
    answer->body = std::move(body);
    return answer;
}

// The prefixes d, cal, card, cs and ical are bound here once, so each fragment appended later
// relies on this head for its namespaces.
const char xmlHead[]
    = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
      "xmlns:cs=\"http://calendarserver.org/ns/\" "
      "xmlns:ical=\"http://apple.com/ns/ical/\">\n";
const char xmlTail[] = "</d:multistatus>\n";

// The quotes of an etag written as SabreDAV writes them.
std::string xmlEtag(const std::string &etag)
{
    // Drops the first and last character and puts escaped quotes in their place, so the etag must
    // come in with its quotes: a five-character \"abc\" keeps the three in the middle.
    return "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;";
}

// Appends one plain item. The empty resourcetype marks it as no collection, which is what makes a
// listing client keep it.
void appendListed(std::string *out, const std::string &href, const std::string &etag)
{
    *out += " <d:response>\n  <d:href>";
    *out += href;
    *out += "</d:href>\n  <d:propstat>\n   <d:prop>\n    <d:getetag>";
    *out += xmlEtag(etag);
    *out += "</d:getetag>\n    <d:resourcetype/>\n   </d:prop>\n"
            "   <d:status>HTTP/1.1 200 OK</d:status>\n  </d:propstat>\n </d:response>\n";
}

// An iCalendar object of exactly payloadSize bytes with CRLF line ends.
std::string payload(int i)
{
    const std::string u = uid(i);
    std::string text
        = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Planner 4.2//EN\r\n"
          "BEGIN:VEVENT\r\nUID:"
        + u
        + "\r\nDTSTAMP:20240301T080000Z\r\nDTSTART:20240410T090000Z\r\n"
          "DTEND:20240410T100000Z\r\nSUMMARY:Meeting "
        + std::to_string(i) + " & follow-up\r\nDESCRIPTION:";
    const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The filler takes up whatever the variable parts leave, so a longer number in the summary
    // shortens the description and the total stays the same. The tail is 29 bytes. The subtraction
    // is unsigned, so payloadSize must be at least the length of the fixed parts.
    const size_t fill = size_t(payloadSize) - text.size() - tail.size();
    for (size_t k = 0; k < fill; ++k) {
        // Runs a to z and starts again at k = 26. Plain letters need no escaping, so the filler
        // keeps its length in the XML.
        text += char('a' + k % 26);
    }
    return text + tail;
}

// SabreDAV escapes the CR of each line end as a character reference.
std::string xmlText(const std::string &text)
{
    std::string out;
    // Room for some growth by escaping. Each CR and each ampersand gains 4 bytes; the 12 line ends
    // and the one ampersand in the fixed text of payload() add 52.
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // An XML parser turns a literal CRLF into a single LF. Written as a reference, the CR
        // survives parsing and the client gets the line ends of the original object.
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Splits the items over three answers by component(i), which must lie in 0 to 2. The order is the
// one route() uses: 0 for VEVENT, 1 for VTODO, 2 for VJOURNAL. All three exist even when N is 0,
// then without any response element.
void buildListCaldav(Scenario *s)
{
    std::string bodies[3];
    for (std::string &body : bodies) {
        // A guess to save regrowth, not a limit: 150 bytes per item of the whole run, so 150000
        // for each body at N = 1000.
        body.reserve(size_t(s->n) * 300 / 2);
        body = xmlHead;
    }
    for (int i = 0; i < s->n; ++i) {
        // A vanished item is left out of the answer but keeps its number, so the uids and etags of
        // the others don't shift.
        if (!vanished(i)) {
            appendListed(&bodies[component(i)], calendarPath + uid(i) + ".ics", etag(i));
        }
    }
    for (std::string &body : bodies) {
        body += xmlTail;
        s->answers.push_back(multistatus(std::move(body)));
    }
}

// Builds one answer for all cards. It starts with the address book itself, as a PROPFIND of depth
// 1 includes the collection it is sent to; the client has to leave that entry out by its
// resourcetype.
void buildListCarddav(Scenario *s)
{
    std::string body;
    body.reserve(size_t(s->n) * 300);
    body = xmlHead;
    body += std::string(" <d:response>\n  <d:href>") + addressBookPath
        + "</d:href>\n  <d:propstat>\n   <d:prop>\n    <d:getetag/>\n"
          "    <d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>\n"
          "   </d:prop>\n   <d:status>HTTP/1.1 200 OK</d:status>\n  </d:propstat>\n"
          " </d:response>\n";
    for (int i = 0; i < s->n; ++i) {
        if (!vanished(i)) {
            appendListed(&body, addressBookPath + uid(i) + ".vcf", etag(i));
        }
    }
    body += xmlTail;
    s->answers.push_back(multistatus(std::move(body)));
}

void buildMultiget(Scenario *s)
{
    // One answer per batch: N = 250 with a batch of 100 gives items 0 to 99, 100 to 199 and 200 to
    // 249. With N = 0 there is no answer at all and route() finds no uid. Vanished items are not
    // left out here.
    for (int first = 0; first < s->n; first += s->batch) {
        const int last = std::min(s->n, first + s->batch);
        std::string body;
        body.reserve(size_t(last - first) * 1100 + 512);
        body = xmlHead;
        for (int i = first; i < last; ++i) {
            s->indexOfUid.emplace(uid(i), i);
            body += " <d:response>\n  <d:href>";
            body += calendarPath + uid(i) + ".ics";
            body += "</d:href>\n  <d:propstat>\n   <d:prop>\n    <d:getetag>";
            body += xmlEtag(etag(i));
            body += "</d:getetag>\n    <cal:calendar-data>";
            // Built as the exact object first and escaped afterwards, so payloadSize holds for the
            // text the client decodes, not for the bytes on the wire.
            body += xmlText(payload(i));
            body += "</cal:calendar-data>\n   </d:prop>\n"
                    "   <d:status>HTTP/1.1 200 OK</d:status>\n  </d:propstat>\n </d:response>\n";
        }
        body += xmlTail;
        s->answers.push_back(multistatus(std::move(body)));
    }
}

// Builds the two steps of discovery. Neither depends on N or the batch; the number of calendars is
// collectionCount.
void buildCollections(Scenario *s)
{
    // Answer 0: the principal names its calendar home set.
    std::string home = xmlHead;
    home += std::string(" <d:response>\n  <d:href>") + principalPath
        + "</d:href>\n  <d:propstat>\n   <d:prop>\n    <cal:calendar-home-set><d:href>"
        + calendarHomePath
        + "</d:href></cal:calendar-home-set>\n    <d:current-user-principal><d:href>"
        + principalPath
        + "</d:href></d:current-user-principal>\n   </d:prop>\n"
          "   <d:status>HTTP/1.1 200 OK</d:status>\n  </d:propstat>\n </d:response>\n";
    home += xmlTail;
    s->answers.push_back(multistatus(std::move(home)));

    // Answer 1: the home set itself, then its calendars with what discovery asks of each.
    static const char *const colours[] = {"#FF000080", "#00AA00", "#3366CCFF", "#FFA500"};
    std::string list = xmlHead;
    list += std::string(" <d:response>\n  <d:href>") + calendarHomePath
        + "</d:href>\n  <d:propstat>\n   <d:prop>\n    <d:resourcetype><d:collection/>"
          "</d:resourcetype>\n   </d:prop>\n   <d:status>HTTP/1.1 200 OK</d:status>\n"
          "  </d:propstat>\n </d:response>\n";
    // Each calendar differs by its number: number 5 is cal-5 with a ctag ending in 1005 and colour
    // 5 % 4 = 1, \"#00AA00\". The second propstat, with status 404, makes the client tell
    // properties that were found from those that were not.
    for (int i = 0; i < collectionCount; ++i) {
        list += std::string(" <d:response>\n  <d:href>") + calendarHomePath + "cal-"
            + std::to_string(i) + "/</d:href>\n  <d:propstat>\n   <d:prop>\n"
            + "    <d:displayname>Calendar " + std::to_string(i) + "</d:displayname>\n"
            + "    <d:resourcetype><d:collection/><cal:calendar/></d:resourcetype>\n"
            + "    <cs:getctag>http://sabre.io/ns/sync/" + std::to_string(1000 + i)
            + "</cs:getctag>\n    <ical:calendar-color>" + colours[i % 4]
            + "</ical:calendar-color>\n    <cal:supported-calendar-component-set>"
              "<cal:comp name=\"VEVENT\"/><cal:comp name=\"VTODO\"/>"
              "</cal:supported-calendar-component-set>\n"
              "    <d:current-user-privilege-set>\n"
              "     <d:privilege><d:read/></d:privilege>\n"
              "     <d:privilege><d:write><d:write-properties/><d:write-content/></d:write>"
              "</d:privilege>\n"
              "     <d:privilege><d:bind/></d:privilege>\n"
              "     <d:privilege><d:unbind/></d:privilege>\n"
              "    </d:current-user-privilege-set>\n   </d:prop>\n"
              "   <d:status>HTTP/1.1 200 OK</d:status>\n  </d:propstat>\n"
              "  <d:propstat>\n   <d:prop>\n    <d:getcontentlength/>\n   </d:prop>\n"
              "   <d:status>HTTP/1.1 404 Not Found</d:status>\n  </d:propstat>\n"
              " </d:response>\n";
    }
    list += xmlTail;
    s->answers.push_back(multistatus(std::move(list)));
}

struct Request
{
    std::string method;
    std::string path;
    // The header's value as sent, empty when there was none. route() compares it as text, so a
    // missing Depth matches neither \"0\" nor \"1\".
    std::string depth;
    std::string body;
};

// Which prepared answer a request gets; -1 for none (404).
int route(const Scenario &s, const Request &r)
{
    if (s.name == "list-caldav") {
        if (r.method != "REPORT" || r.path != calendarPath) {
            return -1;
        }
        // The component is told by its quoted name in the query body. VEVENT is tried last, so a
        // body that also names VTODO gets the VTODO answer.
        if (r.body.find("\"VTODO\"") != std::string::npos) {
            return 1;
        }
        if (r.body.find("\"VJOURNAL\"") != std::string::npos) {
            return 2;
        }
        return r.body.find("\"VEVENT\"") != std::string::npos ? 0 : -1;
    }
    if (s.name == "list-carddav") {
        return r.method == "PROPFIND" && r.path == addressBookPath && r.depth == "1" ? 0 : -1;
    }
    if (s.name == "multiget-caldav") {
        if (r.method != "REPORT" || r.path != calendarPath) {
            return -1;
        }
        // The batch follows from the first item the request names.
        const size_t at = r.body.find(calendarPath);
        // A failed search passes npos on through from and end, so the single test below covers
        // both a missing path and a missing suffix.
        const size_t from = at == std::string::npos ? at : at + std::strlen(calendarPath);
        const size_t end = from == std::string::npos ? from : r.body.find(".ics", from);
        if (end == std::string::npos) {
            return -1;
        }
        const auto it = s.indexOfUid.find(r.body.substr(from, end - from));
        // With a batch of 100, item 250 lies in answer 250 / 100 = 2. Only the first item counts,
        // so the client must cut its batches at the same places to get the items it asked for.
        return it == s.indexOfUid.end() ? -1 : it->second / s.batch;
    }
    if (s.name == "collections-caldav" && r.method == "PROPFIND") {
        if (r.path == principalPath && r.depth == "0") {
            return 0;
        }
        if (r.path == calendarHomePath && r.depth == "1") {
            return 1;
        }
    }
    return -1;
}

// State of one accepted socket, owned by the server's map under its fd and gone once
// closeConnection has run.
struct Connection
{
    int fd = -1;
    bool control = false;
    // Bytes received but not yet taken by parseRequests: part of a request, or several in a row.
    std::string in;
    // Answers waiting to be written, in order; the first one partly written up to offset.
    std::vector<std::shared_ptr<Answer>> out;
    // Counts over head and body together: with a head of 120 bytes, an offset of 1000 means 880
    // bytes of the body are out.
    size_t offset = 0;
    bool closeAfterWrite = false;
    // The value of Stats::mark at this connection's last counted request. Marks start at 0, so -1
    // makes the first request count the connection as used.
    long long lastMark = -1;
};

// Counters for the data port only; control connections change none of them, so asking for them
// doesn't alter them. Those ending in SinceMark start over at \"/mark\", the others run from
// startup.
struct Stats
{
    long long connections = 0;
    long long requests = 0;
    long long open = 0;
    long long maxOpen = 0;
    long long unknown = 0;
    long long bytesOut = 0;
    long long mark = 0;
    long long connectionsSinceMark = 0;
    long long requestsSinceMark = 0;
    long long usedSinceMark = 0; // distinct connections that carried requests since the mark
    long long maxOpenSinceMark = 0;
};

// The handler does nothing but set this flag, since little else may be done in a signal handler;
// the loop in run() reads it.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

int listenOn()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, so parallel runs don't collide. portOf() reads
    // back which one it was.
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(fd, 512) != 0) {
        std::perror("bench_responder: listen");
        std::exit(1);
    }
    return fd;
}

int portOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// User and system time of the whole process so far, including the building of the answers; a
// client takes the difference of two readings to measure one stretch.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With close set this only announces the end of the connection in the header. The closing itself
// comes from closeAfterWrite.
std::shared_ptr<Answer> plain(const std::string &status, std::string body, bool close)
{
    auto answer = std::make_shared<Answer>();
    answer->head = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: "
        + std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    answer->body = std::move(body);
    return answer;
}

// Runs the event loop in one thread. A readable socket goes through readFrom, parseRequests and
// writeTo, which then closes the connection or has watch() set the events to wait for. readFrom
// and writeTo may both destroy the Connection, so a caller must not use its pointer afterwards
// without looking it up again.
class Server
{
public:
    explicit Server(Scenario scenario)
        : m_scenario(std::move(scenario))
    { }

    int run();

private:
    void accept(int listener, bool control);
    void readFrom(Connection *c);
    // False asks the caller to close the connection; true means that the input so far was
    // acceptable, even if a request is still incomplete.
    bool parseRequests(Connection *c);
    void answerControl(Connection *c, const Request &r);
    void writeTo(Connection *c);
    void closeConnection(Connection *c);
    void watch(Connection *c);

    Scenario m_scenario;
    Stats m_stats;
    int m_epoll = -1;
    int m_dataListener = -1;
    int m_controlListener = -1;
    bool m_quit = false;
    std::unordered_map<int, std::unique_ptr<Connection>> m_connections;
};

int Server::run()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_dataListener = listenOn();
    m_controlListener = listenOn();
    // Descriptor 0 is watched too, so that the end of standard input, as when the parent process
    // exits, ends the server.
    for (const int fd : {m_dataListener, m_controlListener, 0}) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    std::printf("ports %d %d\n", portOf(m_dataListener), portOf(m_controlListener));
    // Standard output to a pipe is buffered; without the flush a parent waiting for the ports
    // would wait on. Both sockets already listen here, so it may connect at once.
    std::fflush(stdout);

    epoll_event events[64];
    while (!m_quit && !stopRequested) {
        // The timeout bounds how long a stop can go unseen: a signal arriving just before the wait
        // is noticed within a second. An interrupted wait returns -1, which skips the inner loop.
        const int count = epoll_wait(m_epoll, events, 64, 1000);
        for (int k = 0; k < count; ++k) {
            const int fd = events[k].data.fd;
            if (fd == m_dataListener || fd == m_controlListener) {
                accept(fd, fd == m_controlListener);
                continue;
            }
            if (fd == 0) {
                char buffer[256];
                // What is typed or piped in is ignored; only end of input or an error ends the
                // loop.
                if (read(0, buffer, sizeof buffer) <= 0) {
                    m_quit = true;
                }
                continue;
            }
            const auto it = m_connections.find(fd);
            if (it == m_connections.end()) {
                continue;
            }
            Connection *c = it->second.get();
            // Hang-ups and errors are handled by reading as well: read() then reports the end or
            // the error, and readFrom closes the connection.
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                readFrom(c);
            }
            // readFrom may have closed the connection and freed c, so the map is asked again
            // before c is used.
            if (m_connections.count(fd) && (events[k].events & EPOLLOUT)) {
                writeTo(c);
            }
        }
    }
    return 0;
}

void Server::accept(int listener, bool control)
{
    while (true) {
        // Takes connections until none is waiting. The sockets must not block, as readFrom reads
        // until EAGAIN and a blocking read would hold up all the other connections.
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->control = control;
        if (!control) {
            ++m_stats.connections;
            ++m_stats.connectionsSinceMark;
            // Raises open inside the call, so the line below already sees the new count. Two
            // connections open at the same time give a maximum of 2, two in succession a maximum
            // of 1.
            m_stats.maxOpen = std::max(m_stats.maxOpen, ++m_stats.open);
            m_stats.maxOpenSinceMark = std::max(m_stats.maxOpenSinceMark, m_stats.open);
        }
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        m_connections.emplace(fd, std::move(c));
    }
}

void Server::readFrom(Connection *c)
{
    // Qt writes a request's headers and body apart; acknowledging at once keeps its Nagle wait
    // and our delayed acknowledgement from adding 40 ms to every request.
    const int one = 1;
    // Linux doesn't keep this option set for good, so it is set again at each round of reading.
    setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = read(c->fd, buffer, sizeof buffer);
        if (got > 0) {
            c->in.append(buffer, size_t(got));
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeConnection(c);
            return;
        }
        if (errno != EINTR) {
            break;
        }
    }
    // Bad input gets no answer, only a closed connection.
    if (!parseRequests(c)) {
        closeConnection(c);
        return;
    }
    // Tried at once instead of waiting for EPOLLOUT, as the socket usually has room; what doesn't
    // fit is left to the event loop.
    writeTo(c);
}

// Changes ASCII letters only and so doesn't depend on the locale, which suits header names.
std::string lower(std::string text)
{
    for (char &ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = char(ch - 'A' + 'a');
        }
    }
    return text;
}

bool Server::parseRequests(Connection *c)
{
    // One read may bring several requests, so the loop takes them off the front of in until no
    // complete one is left. Their answers are queued in the same order, as HTTP/1.1 demands.
    while (true) {
        const size_t headEnd = c->in.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            // A head may still be incomplete, but from 65536 bytes without a blank line on the
            // connection is given up.
            return c->in.size() < 64 * 1024;
        }
        Request r;
        size_t contentLength = 0;
        const size_t lineEnd = c->in.find("\r\n");
        const std::string line = c->in.substr(0, lineEnd);
        const size_t space1 = line.find(' ');
        const size_t space2 = line.find(' ', space1 + 1);
        if (space1 == std::string::npos || space2 == std::string::npos) {
            return false;
        }
        r.method = line.substr(0, space1);
        r.path = line.substr(space1 + 1, space2 - space1 - 1);
        // headEnd is also where the last header line ends, so that line is still found and the
        // step past it ends the loop. A request without headers has lineEnd equal to headEnd and
        // skips the loop.
        for (size_t at = lineEnd + 2; at < headEnd;) {
            const size_t end = c->in.find("\r\n", at);
            const std::string header = c->in.substr(at, end - at);
            const size_t colon = header.find(':');
            if (colon != std::string::npos) {
                const std::string name = lower(header.substr(0, colon));
                size_t valueStart = colon + 1;
                while (valueStart < header.size() && header[valueStart] == ' ') {
                    ++valueStart;
                }
                const std::string value = header.substr(valueStart);
                if (name == "content-length") {
                    contentLength = std::strtoull(value.c_str(), nullptr, 10);
                } else if (name == "depth") {
                    r.depth = value;
                } else if (name == "transfer-encoding") {
                    return false; // the client sends whole bodies with a length
                } else if (name == "connection" && lower(value) == "close") {
                    c->closeAfterWrite = true;
                }
            }
            at = end + 2;
        }
        // The 4 is the blank line's CRLF pair: a head ending at 200 with a length of 50 needs 254
        // bytes. Nothing has been erased yet, so the head is parsed afresh when more arrives.
        if (c->in.size() < headEnd + 4 + contentLength) {
            return true;
        }
        r.body = c->in.substr(headEnd + 4, contentLength);
        c->in.erase(0, headEnd + 4 + contentLength);

        if (c->control) {
            answerControl(c, r);
            continue;
        }
        ++m_stats.requests;
        ++m_stats.requestsSinceMark;
        // Counts a connection once per mark, however many requests it carries after it.
        if (c->lastMark != m_stats.mark) {
            c->lastMark = m_stats.mark;
            ++m_stats.usedSinceMark;
        }
        const int index = route(m_scenario, r);
        if (index < 0 || index >= int(m_scenario.answers.size())) {
            ++m_stats.unknown;
            c->out.push_back(plain("404 Not Found", "no such thing\n", false));
        } else {
            // Queues the shared answer itself, not a copy, so that large bodies cost no copying
            // per request.
            c->out.push_back(m_scenario.answers[size_t(index)]);
        }
    }
}

void Server::answerControl(Connection *c, const Request &r)
{
    c->closeAfterWrite = true;
    if (r.path == "/stats") {
        char text[512];
        std::snprintf(text, sizeof text,
            "{\"connections\":%lld,\"requests\":%lld,\"open\":%lld,\"maxOpen\":%lld,"
            "\"unknown\":%lld,\"bytesOut\":%lld,\"connectionsSinceMark\":%lld,"
            "\"requestsSinceMark\":%lld,\"connectionsUsedSinceMark\":%lld,"
            "\"maxOpenSinceMark\":%lld,\"cpuSeconds\":%.6f,\"bodies\":%zu}",
            m_stats.connections, m_stats.requests, m_stats.open, m_stats.maxOpen, m_stats.unknown,
            m_stats.bytesOut, m_stats.connectionsSinceMark, m_stats.requestsSinceMark,
            m_stats.usedSinceMark, m_stats.maxOpenSinceMark, cpuSeconds(),
            m_scenario.answers.size());
        c->out.push_back(plain("200 OK", text, true));
    } else if (r.path == "/mark") {
        // Raising the mark makes the lastMark of all connections outdated at once, without
        // visiting them.
        ++m_stats.mark;
        m_stats.connectionsSinceMark = 0;
        m_stats.requestsSinceMark = 0;
        m_stats.usedSinceMark = 0;
        // Connections kept alive across the mark still count: with 6 open, the new maximum starts
        // at 6, not 0.
        m_stats.maxOpenSinceMark = m_stats.open;
        c->out.push_back(plain("200 OK", "marked\n", true));
    } else if (r.path.rfind("/body/", 0) == 0) {
        // Skips the six characters of \"/body/\". Text that isn't a number reads as 0 and so gets
        // the first answer.
        const size_t index = std::strtoull(r.path.c_str() + 6, nullptr, 10);
        if (index < m_scenario.answers.size()) {
            // The extra header needs a copy of its own, as the data port goes on sending the
            // shared answer. It is inserted two bytes before the end of the head, ahead of the
            // CRLF that forms the blank line.
            auto copy = std::make_shared<Answer>(*m_scenario.answers[index]);
            copy->head.insert(copy->head.size() - 2, "Connection: close\r\n");
            c->out.push_back(copy);
        } else {
            c->out.push_back(plain("404 Not Found", "no such body\n", true));
        }
    } else if (r.path == "/quit") {
        // Only the event loop looks at this flag, after the current events, so readFrom still gets
        // to write the answer first.
        m_quit = true;
        c->out.push_back(plain("200 OK", "bye\n", true));
    } else {
        c->out.push_back(plain("404 Not Found", "unknown control request\n", true));
    }
}

void Server::writeTo(Connection *c)
{
    while (!c->out.empty()) {
        const Answer &answer = *c->out.front();
        const size_t total = answer.head.size() + answer.body.size();
        iovec parts[2];
        int count = 0;
        if (c->offset < answer.head.size()) {
            // Head and body go out in one call without being joined in memory, so a small answer
            // can leave in a single segment.
            parts[count++] = {
                const_cast<char *>(answer.head.data()) + c->offset, answer.head.size() - c->offset};
            parts[count++] = {const_cast<char *>(answer.body.data()), answer.body.size()};
        } else {
            const size_t bodyOffset = c->offset - answer.head.size();
            parts[count++] = {const_cast<char *>(answer.body.data()) + bodyOffset,
                answer.body.size() - bodyOffset};
        }
        const ssize_t sent = writev(c->fd, parts, count);
        if (sent < 0) {
            // The socket is full or the call was interrupted. offset keeps the place, and watch()
            // below asks for EPOLLOUT so that the rest follows later.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            closeConnection(c);
            return;
        }
        if (!c->control) {
            m_stats.bytesOut += sent;
        }
        c->offset += size_t(sent);
        // After a partial write the loop goes round again with the larger offset; only a
        // completely sent answer leaves the queue.
        if (c->offset == total) {
            c->out.erase(c->out.begin());
            c->offset = 0;
        }
    }
    if (c->out.empty() && c->closeAfterWrite) {
        closeConnection(c);
        return;
    }
    watch(c);
}

void Server::watch(Connection *c)
{
    epoll_event event {};
    // EPOLLOUT is asked for only while something waits. A socket with room is reported as writable
    // each time, so an idle connection would otherwise keep the loop spinning.
    event.events = c->out.empty() ? EPOLLIN : (EPOLLIN | EPOLLOUT);
    event.data.fd = c->fd;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &event);
}

// Destroys the Connection, so callers return right after it. The fd leaves epoll before close(),
// while it is still valid.
void Server::closeConnection(Connection *c)
{
    if (!c->control) {
        --m_stats.open;
    }
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    m_connections.erase(c->fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENARIO N [BATCH]\n", argv[0]);
        return 2;
    }
    Scenario s;
    s.name = argv[1];
    s.n = std::atoi(argv[2]);
    s.batch = argc > 3 ? std::atoi(argv[3]) : 0;
    // A missing batch, one that isn't a number and one below 1 all become 100, which keeps the
    // multiget loop moving and the division in route() defined.
    if (s.batch <= 0) {
        s.batch = 100;
    }
    if (s.n < 0) {
        std::fprintf(stderr, "bench_responder: bad N or batch\n");
        return 2;
    }
    // The answers are built before the server listens, so building them never falls into a
    // client's measured requests.
    if (s.name == "list-caldav") {
        buildListCaldav(&s);
    } else if (s.name == "list-carddav") {
        buildListCarddav(&s);
    } else if (s.name == "multiget-caldav") {
        buildMultiget(&s);
    } else if (s.name == "collections-caldav") {
        buildCollections(&s);
    } else {
        std::fprintf(stderr, "bench_responder: unknown scenario %s\n", argv[1]);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Without this, writing to a connection the client has closed would end the process. Ignored,
    // it makes writev fail with EPIPE, and writeTo closes that one connection.
    std::signal(SIGPIPE, SIG_IGN);
    return Server(std::move(s)).run();
}
