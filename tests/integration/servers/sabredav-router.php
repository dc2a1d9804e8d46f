<?php
// Router for `php -S`: one SabreDAV 1.8 server with the PDO sqlite backends for principals,
// Digest users, calendars and address books. The fixture passes the database and the auth
// scheme in the environment.
date_default_timezone_set('UTC');

function exception_error_handler($errno, $errstr, $errfile, $errline)
{
    throw new ErrorException($errstr, 0, $errno, $errfile, $errline);
}
// SabreDAV 1.8 predates PHP 8.2, which deprecates the dynamic properties it creates: only
// warnings and notices become exceptions (and so 500 answers), not deprecations.
error_reporting(E_ALL & ~E_DEPRECATED & ~E_USER_DEPRECATED);
set_error_handler('exception_error_handler', E_ALL & ~E_DEPRECATED & ~E_USER_DEPRECATED);

require_once 'Sabre/autoload.php';

// Basic auth over the same users table: the Digest hash md5(user:realm:password) is checked.
class SabreFixtureBasicAuth extends \Sabre\DAV\Auth\Backend\AbstractBasic
{
    private $pdo;

    public function __construct($pdo)
    {
        $this->pdo = $pdo;
    }

    protected function validateUserPass($username, $password)
    {
        $stmt = $this->pdo->prepare('SELECT digesta1 FROM users WHERE username = ?');
        $stmt->execute(array($username));
        $hash = $stmt->fetchColumn();
        return $hash !== false && hash_equals($hash, md5($username . ':SabreDAV:' . $password));
    }
}

$pdo = new \PDO('sqlite:' . getenv('SABRE_DB'));
$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
// Several php -S workers share the database file; wait for a lock rather than fail.
$pdo->setAttribute(PDO::ATTR_TIMEOUT, 20);

$principalBackend = new \Sabre\DAVACL\PrincipalBackend\PDO($pdo);
$nodes = array(
    new \Sabre\CalDAV\Principal\Collection($principalBackend),
    new \Sabre\CalDAV\CalendarRootNode($principalBackend, new \Sabre\CalDAV\Backend\PDO($pdo)),
    new \Sabre\CardDAV\AddressBookRoot($principalBackend, new \Sabre\CardDAV\Backend\PDO($pdo)),
);

$server = new \Sabre\DAV\Server($nodes);
$server->setBaseUri('/');

if (getenv('SABRE_AUTH') === 'basic') {
    $server->addPlugin(new \Sabre\DAV\Auth\Plugin(new SabreFixtureBasicAuth($pdo), 'SabreDAV'));
} else {
    $server->addPlugin(new \Sabre\DAV\Auth\Plugin(new \Sabre\DAV\Auth\Backend\PDO($pdo), 'SabreDAV'));
}
$server->addPlugin(new \Sabre\CalDAV\Plugin());
$server->addPlugin(new \Sabre\CardDAV\Plugin());
$server->addPlugin(new \Sabre\DAVACL\Plugin());
$server->exec();
