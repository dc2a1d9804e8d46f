/*
 * Fills numbered placeholders in messages and looks up their translations, then compares the
 * results with expected texts. Both tests go through filled(), which makes a string for the
 * "libossel" catalogue, hands it the arguments in order and converts it at the end. The data
 * tables carry a message, a vector of arguments and the expected text through Qt's meta-type
 * system, so the vector type has to be registered there. Translation rows hold an English and a
 * German result, and an environment variable set by the caller of the program decides which of
 * them counts.
 */
#include "parlance.h"

#include <QTest>
#include <QVariant>
#include <QVector>

namespace {

// One subs() call: a string or an integer with its formatting.
struct Argument
{
    // The type held here picks the overload in filled(): an int goes to the subs() that takes a
    // base, anything else is passed on as a string.
    QVariant value;
    // A positive width pads on the left and a negative one on the right; 0 adds nothing.
    int fieldWidth = 0;
    // Read for integers alone; filled() ignores it when the value is a string.
    int base = 10;
    QChar fillChar = QLatin1Char(' ');
};
using Arguments = QVector<Argument>;

// The 10 merely fills the base member so that the fill character lands in the right place of the
// aggregate.
Argument text(const char *value, int fieldWidth = 0, QChar fillChar = QLatin1Char(' '))
{
    return Argument {QString::fromUtf8(value), fieldWidth, 10, fillChar};
}

Argument number(int value, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' '))
{
    return Argument {value, fieldWidth, base, fillChar};
}

// Every step works on the result of the one before, so the position of an argument in the vector
// decides which placeholder it gets. With an empty vector the message is converted as it stands.
QString filled(const QByteArray &message, const Arguments &arguments)
{
    ParlancedString string = parlanced("libossel", message.constData());
    for (const Argument &argument : arguments) {
        if (argument.value.userType() == QMetaType::Int) {
            string = string.subs(
                argument.value.toInt(), argument.fieldWidth, argument.base, argument.fillChar);
        } else {
            string = string.subs(argument.value.toString(), argument.fieldWidth, argument.fillChar);
        }
    }
    return string.toString();
}

} // namespace

// Has to stand outside the unnamed namespace, since the macro specialises a template in the global
// one, and ahead of the first addColumn() or QFETCH that names the type.
Q_DECLARE_METATYPE(Arguments)

class TstParlance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placeholders_data();
    void placeholders();
    void translation_data();
    void translation();
};

void TstParlance::placeholders_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Arguments>("arguments");
    QTest::addColumn<QString>("expected");

    QTest::newRow("string") << QByteArray("Resource %1 not found") << Arguments {text("/cal/")}
                            << QStringLiteral("Resource /cal/ not found");
    QTest::newRow("integer") << QByteArray("Unknown error %1") << Arguments {number(-404)}
                             << QStringLiteral("Unknown error -404");
    QTest::newRow("string then integer")
        << QByteArray("%1 (%2).") << Arguments {text("Resource not found"), number(404)}
        << QStringLiteral("Resource not found (404).");
    // "ab" takes two of the five columns, which leaves three blanks.
    QTest::newRow("field width pads on the left")
        << QByteArray("[%1]") << Arguments {text("ab", 5)} << QStringLiteral("[   ab]");
    QTest::newRow("negative field width pads on the right")
        << QByteArray("[%1]") << Arguments {text("ab", -5)} << QStringLiteral("[ab   ]");
    QTest::newRow("base 16") << QByteArray("code %1") << Arguments {number(255, 0, 16)}
                             << QStringLiteral("code ff");
    QTest::newRow("fill char") << QByteArray("%1") << Arguments {number(7, 3, 10, QLatin1Char('0'))}
                               << QStringLiteral("007");
    QTest::newRow("fill char for a string")
        << QByteArray("%1|") << Arguments {text("x", 4, QLatin1Char('.'))}
        << QStringLiteral("...x|");
    // The width covers the digits alone: beef has four, so four zeros are added, and the "0x"
    // belongs to the message.
    QTest::newRow("base 16 with fill char")
        << QByteArray("0x%1") << Arguments {number(0xbeef, 8, 16, QLatin1Char('0'))}
        << QStringLiteral("0x0000beef");
    // Inserted text must not be searched again. Chained QString::arg() calls would turn the
    // message into "50%2 / %2" and then into "507 / 7".
    QTest::newRow("argument holding a placeholder stays as it is") << QByteArray(
        "%1 / %2") << Arguments {text("50%2"), number(7)} << QStringLiteral("50%2 / 7");
    QTest::newRow("swapped order fills the lowest number first")
        << QByteArray("%2 then %1") << Arguments {text("first"), text("second")}
        << QStringLiteral("second then first");
    // Numbers give a rank, not an index: with 1 and 3 present, the second argument goes to %3.
    QTest::newRow("gap in the numbers")
        << QByteArray("%3 after %1") << Arguments {text("first"), text("second")}
        << QStringLiteral("second after first");
    QTest::newRow("repeated placeholder")
        << QByteArray("%1 and %1") << Arguments {text("x")} << QStringLiteral("x and x");
    QTest::newRow("unfilled placeholder stays")
        << QByteArray("%1 of %2") << Arguments {text("one")} << QStringLiteral("one of %2");
    QTest::newRow("no arguments leave every placeholder")
        << QByteArray("%1 of %2") << Arguments {} << QStringLiteral("%1 of %2");
    QTest::newRow("percent sign without a number stays")
        << QByteArray("100% of %1, %") << Arguments {text("it")} << QStringLiteral("100% of it, %");
    QTest::newRow("extra arguments are dropped")
        << QByteArray("only %1") << Arguments {text("one"), text("two")}
        << QStringLiteral("only one");
}

void TstParlance::placeholders()
{
    QFETCH(QByteArray, message);
    QFETCH(Arguments, arguments);
    QFETCH(QString, expected);

    QCOMPARE(filled(message, arguments), expected);
}

void TstParlance::translation_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Arguments>("arguments");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");

    QTest::newRow("plain") << QByteArray("Resource not found") << Arguments {}
                           << QStringLiteral("Resource not found")
                           << QString::fromUtf8("Ressource nicht gefunden");
    QTest::newRow("with placeholders and a line break")
        << QByteArray("There was a problem with the request.\n%1 (%2).")
        << Arguments {text("Timeout"), number(408)}
        << QStringLiteral("There was a problem with the request.\nTimeout (408).")
        << QString::fromUtf8("Es gab ein Problem mit der Anfrage.\nTimeout (408).");
    QTest::newRow("non-ASCII translation")
        << QByteArray("The answer from %1 is larger than the allowed size.")
        << Arguments {text("https://dav.invalid/")}
        << QStringLiteral("The answer from https://dav.invalid/ is larger than the allowed size.")
        << QString::fromUtf8("Die Antwort von https://dav.invalid/ ist größer als erlaubt.");
    // Without a translation the source text is used in both languages, and its placeholders are
    // still filled.
    QTest::newRow("message missing from the catalogue")
        << QByteArray("Not a message of the library: %1") << Arguments {number(1)}
        << QStringLiteral("Not a message of the library: 1")
        << QStringLiteral("Not a message of the library: 1");
    // Looking up the empty message would hand out the catalogue's header.
    QTest::newRow("empty message") << QByteArray("") << Arguments {} << QString() << QString();
}

void TstParlance::translation()
{
    QFETCH(QByteArray, message);
    QFETCH(Arguments, arguments);
    QFETCH(QString, english);
    QFETCH(QString, german);

    // ctest runs this binary once per locale and says which one it set.
    const QByteArray language = qgetenv("OSSEL_EXPECT_LANGUAGE");
    if (language == "de") {
        QCOMPARE(filled(message, arguments), german);
    } else if (language == "C") {
        QCOMPARE(filled(message, arguments), english);
    } else {
        // With the variable unset or set to something else there is no telling which text is
        // right, so the row is skipped instead of failed.
        QSKIP("OSSEL_EXPECT_LANGUAGE names no expectation (de or C); run the test through ctest");
    }
}

QTEST_GUILESS_MAIN(TstParlance)

#include "tst_parlance.moc"
