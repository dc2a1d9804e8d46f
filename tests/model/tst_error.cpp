/*
 * Checks the sentences and plain values that an Ossel::Error gives back for an error number, an
 * HTTP response code, an internal text and a job error code. Data rows hold those four constructor
 * arguments with the exact text expected, and the test builds one Error per row. Where a detail is
 * worded by the transport, the expected text is built with Sluice::buildErrorString(), so the rows
 * pin the sentence around it and not the transport's own phrases. Further tests cover
 * translatedJobError() alone and the behaviour of copied, moved and reassigned errors.
 */
#include "error.h"
#include "sluice.h"

#include <QTest>

using Ossel::Error;
using Ossel::ErrorNumber;

class TestError : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void errorText_data();
    void errorText();
    void translatedJobError_data();
    void translatedJobError();
    void defaultAndCopies();
};

// Values fill the columns by position: number, response code, internal text, job error code,
// expected text. Each value must have exactly the type of its column, which is why the Sluice
// codes are cast to int and empty texts are written as QString().
void TestError::errorText_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("internalText");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<QString>("expected");

    // Chained arg() calls fill this: the first replaces %1, the lowest placeholder left, and the
    // second replaces %2. "Access forbidden" and then 403 give a last line of "Access forbidden
    // (403)."
    const QString problem = QStringLiteral("There was a problem with the request.\n%1 (%2).");
    const QString url = QStringLiteral("http://dav.example/cal/a.ics");
    // Serves the rows that pass this URL with HttpError. It goes in as the detail only, because
    // the response code in brackets is already written out in those rows.
    const QString refused = Sluice::buildErrorString(Sluice::HttpError, url);

    // Number 0 outranks the other fields: a response code, a text and a job error code are all
    // set, and the text must still be empty.
    QTest::newRow("no error") << 0 << 500 << QStringLiteral("x") << 3 << QString();
    // For 300 the response code picks the phrase. 401, 403 and 404 have one of their own, while
    // the rows with 0 and 500 expect the general "HTTP error".
    QTest::newRow("300, 401") << 300 << 401 << QString() << 0
                              << problem.arg(QStringLiteral("Invalid username/password")).arg(401);
    QTest::newRow("300, 403") << 300 << 403 << QString() << 0
                              << problem.arg(QStringLiteral("Access forbidden")).arg(403);
    // The internal text and the job error code are filled on purpose: if either leaked into a 300
    // message, this row would fail.
    QTest::newRow("300, 404 ignores the other fields")
        << 300 << 404 << QStringLiteral("server said no") << int(Sluice::DoesNotExist)
        << problem.arg(QStringLiteral("Resource not found")).arg(404);
    // A response code of 0 is still printed, as "(0)", and the refused connection in the job error
    // code does not change the phrase.
    QTest::newRow("300, no answer")
        << 300 << 0 << QStringLiteral("refused") << int(Sluice::ConnectionRefused)
        << problem.arg(QStringLiteral("HTTP error")).arg(0);
    QTest::newRow("300, 500") << 300 << 500 << QString() << 0
                              << problem.arg(QStringLiteral("HTTP error")).arg(500);
    QTest::newRow("301") << 301 << 0 << QString() << 0
                         << QStringLiteral("Protocol for the collection does not support MULTIGET");
    // Here the internal text comes first and the response code follows it in brackets, giving
    // "busy (503)".
    QTest::newRow("302") << 302 << 503 << QStringLiteral("busy") << 0
                         << QStringLiteral("The server encountered an error that prevented it "
                                           "from completing your request: busy (503)");
    QTest::newRow("303") << 303 << 207 << QString() << 0
                         << QStringLiteral("The server treats the request as coming from a user "
                                           "who is not logged in, so it shows no collections. It "
                                           "needs a user name and password, or it did not accept "
                                           "those given.");
    // The internal text is only a URL here. With job error code HttpError it has to pass through
    // buildErrorString() before it lands on the second line, followed by the response code.
    QTest::newRow("310, worded by the transport")
        << 310 << 403 << url << int(Sluice::HttpError)
        << QStringLiteral("There was a problem with the request. The collection has not been "
                          "deleted from the server.\n%1 (403).")
               .arg(refused);
    QTest::newRow("320") << 320 << 200 << QString() << 0
                         << QStringLiteral("Invalid responses from backend");
    QTest::newRow("321") << 321 << 0 << QString() << 0
                         << QStringLiteral("Error setting focus for XQuery");
    QTest::newRow("322") << 322 << 0 << QString() << 0
                         << QStringLiteral("Invalid XQuery submitted by DAV implementation");
    QTest::newRow("323") << 323 << 207 << QString() << 0
                         << QStringLiteral(
                                "The server's answer did not describe the collection itself.");
    QTest::newRow("324") << 324 << 207 << QString() << 0
                         << QStringLiteral("The URL names no calendar, task list or address book.");
    // A text that comes with WordedError is already complete, so it is not wrapped again. The
    // bracket with the response code is still appended, which is why "(0)." follows a full stop.
    QTest::newRow("330, 163 text unchanged")
        << 330 << 0 << QStringLiteral("Already a whole sentence.") << int(Sluice::WordedError)
        << QStringLiteral("There was a problem with the request. The collection has not been "
                          "modified on the server.\nAlready a whole sentence. (0).");
    QTest::newRow("331") << 331 << 0 << QString() << 0
                         << QStringLiteral("No properties to change or remove");
    // With an empty internal text the message must end after its first line, with no line break or
    // "more information" heading left over.
    QTest::newRow("332 without details")
        << 332 << 207 << QString() << 0
        << QStringLiteral("There was an error when modifying the properties");
    QTest::newRow("332 with details")
        << 332 << 207 << QStringLiteral("read-only property") << 0
        << QStringLiteral("There was an error when modifying the properties\nThe server returned "
                          "more information:\nread-only property");
    QTest::newRow("340") << 340 << 0 << QStringLiteral("example.com") << 0
                         << QStringLiteral("No CalDAV or CardDAV service was found for "
                                           "example.com: neither DNS, nor its .well-known "
                                           "address, nor its root led to one.");
    QTest::newRow("341") << 341 << 0 << QStringLiteral("example.com") << 0
                         << QStringLiteral(
                                "The DNS of example.com says that it offers no such service.");
    QTest::newRow("342") << 342 << 0 << QStringLiteral("alice@") << 0
                         << QStringLiteral("alice@ is neither an e-mail address, a host name "
                                           "nor an http or https URL.");
    // Same composition as 310: the first sentence depends on the error number, the second line on
    // job error code, internal text and response code.
    QTest::newRow("400") << 400 << 412 << url << int(Sluice::HttpError)
                         << QStringLiteral("There was a problem with the request. The item has "
                                           "not been created on the server.\n%1 (412).")
                                .arg(refused);
    // A job error code of 0 means there is nothing to translate, so "Precondition failed" appears
    // as given. The next row expects the same result for WordedError.
    QTest::newRow("410, job code 0 keeps the text")
        << 410 << 412 << QStringLiteral("Precondition failed") << 0
        << QStringLiteral("There was a problem with the request. The item has not been deleted "
                          "from the server.\nPrecondition failed (412).");
    QTest::newRow("410, job code 163 keeps the text")
        << 410 << 412 << QStringLiteral("Precondition failed") << int(Sluice::WordedError)
        << QStringLiteral("There was a problem with the request. The item has not been deleted "
                          "from the server.\nPrecondition failed (412).");
    // The shared refused text was built for HttpError and the URL, so this row builds its detail
    // from its own code and host.
    QTest::newRow("420") << 420 << 0 << QStringLiteral("dav.example:443")
                         << int(Sluice::ConnectionRefused)
                         << QStringLiteral("There was a problem with the request. The item was "
                                           "not modified on the server.\n%1 (0).")
                                .arg(Sluice::buildErrorString(
                                    Sluice::ConnectionRefused, QStringLiteral("dav.example:443")));
    QTest::newRow("430") << 430 << 0 << QString() << 0
                         << QStringLiteral("There was a problem with the request.");
    QTest::newRow("431") << 431 << 0 << QString() << 0
                         << QStringLiteral("There was a problem with the request. The requested "
                                           "MIME types are not supported.");
    // The internal text brings its own full stop, so nothing may be added after it.
    QTest::newRow("440") << 440 << 207
                         << QStringLiteral("The server's answer carries no sync token.") << 0
                         << QStringLiteral("The server's answer to the sync request cannot be "
                                           "used: The server's answer carries no sync token.");
    QTest::newRow("441") << 441 << 403 << QString() << 0
                         << QStringLiteral("The server no longer accepts the sync token (403). "
                                           "The collection has to be listed in full once to sync "
                                           "again.");
    QTest::newRow("442") << 442 << 207 << QString() << 0
                         << QStringLiteral("The server cut its answer to the sync request short "
                                           "1000 times in a row; the sync was given up.");
    QTest::newRow("443") << 443 << 403 << QString() << 0
                         << QStringLiteral("The server does not offer the sync-collection report "
                                           "for this collection (403).");
    // Guards against filling the placeholders one after the other. Putting the text in first would
    // leave "50%2 done (%2).", and the next arg(500) would replace both marks and give "50500 done
    // (500)." The text has to survive as "50%2 done".
    QTest::newRow("argument holding a placeholder")
        << 420 << 500 << QStringLiteral("50%2 done") << 0
        << QStringLiteral("There was a problem with the request. The item was not modified on "
                          "the server.\n50%2 done (500).");
    // Numbers without a sentence give an empty text. 401 sits right beside the known 400, so a
    // test by range instead of by exact number would show up here.
    QTest::newRow("outside the table: 401") << 401 << 0 << QString() << 0 << QString();
    QTest::newRow("outside the table: 999") << 999 << 500 << QStringLiteral("x") << 0 << QString();
}

// The cast lets a row pass any integer, including 401 and 999, which have no sentence. The getters
// must return the constructor arguments as given, even in rows where the text ignores some of
// them.
void TestError::errorText()
{
    QFETCH(int, number);
    QFETCH(int, responseCode);
    QFETCH(QString, internalText);
    QFETCH(int, jobErrorCode);
    QFETCH(QString, expected);
    const Error error(ErrorNumber(number), responseCode, internalText, jobErrorCode);
    QCOMPARE(error.errorText(), expected);
    QCOMPARE(int(error.errorNumber()), number);
    QCOMPARE(error.responseCode(), responseCode);
    QCOMPARE(error.internalErrorText(), internalText);
    QCOMPARE(error.jobErrorCode(), jobErrorCode);
}

// The flag tells which path is expected. Zero, negative codes and WordedError hand back the
// internal text; other positive codes go through buildErrorString(), even one like 77 that has no
// name here.
void TestError::translatedJobError_data()
{
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("unchanged");
    QTest::newRow("0") << 0 << true;
    QTest::newRow("negative") << -5 << true;
    QTest::newRow("163") << int(Sluice::WordedError) << true;
    QTest::newRow("transport code") << int(Sluice::InactivityTimeout) << false;
    QTest::newRow("unknown positive code") << 77 << false;
}

void TestError::translatedJobError()
{
    QFETCH(int, jobErrorCode);
    QFETCH(bool, unchanged);
    const QString text = QStringLiteral("http://dav.example/");
    // Error number and response code are the same for each row, so a difference in the result can
    // only come from the job error code.
    const Error error(Ossel::ItemModifyFailed, 0, text, jobErrorCode);
    QCOMPARE(error.translatedJobError(),
        unchanged ? text : Sluice::buildErrorString(jobErrorCode, text));
    // The comparison above would also hold if buildErrorString() merely returned its argument.
    // These checks demand that words are added and that the URL is still among them.
    if (!unchanged) {
        QVERIFY(error.translatedJobError() != text);
        QVERIFY(error.translatedJobError().contains(text));
    }
}

void TestError::defaultAndCopies()
{
    // A default error must equal number 0 with empty fields, so that it can stand for "no error"
    // and yields no text.
    const Error empty;
    QCOMPARE(int(empty.errorNumber()), 0);
    QCOMPARE(empty.responseCode(), 0);
    QCOMPARE(empty.jobErrorCode(), 0);
    QVERIFY(empty.internalErrorText().isEmpty());
    QVERIFY(empty.errorText().isEmpty());

    Error original(Ossel::RequestProblem, 404, QStringLiteral("t"), 2);
    Error copy = original;
    QCOMPARE(copy.errorText(), original.errorText());
    // From here on original may only be assigned to or destroyed, until the assignment below gives
    // it a value again.
    Error moved = std::move(original);
    QCOMPARE(moved.responseCode(), 404);
    original = copy; // a moved-from value can be assigned to
    QCOMPARE(original.internalErrorText(), QStringLiteral("t"));
    // Resetting one copy must not reach the others: moved has to keep its 404 after copy has gone
    // back to 0.
    copy = Error();
    QCOMPARE(copy.responseCode(), 0);
    QCOMPARE(moved.responseCode(), 404);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
