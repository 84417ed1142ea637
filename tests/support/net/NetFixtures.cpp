/*
 * Makes the keys and certificates of the net tests by running a bash script over openssl, and
 * hands out their paths and contents. The first call of an accessor builds the one static Folder,
 * whose constructor takes a lock between processes and then either reuses a folder that carries
 * the finished marker or empties it and runs the script there. The folder is named by a hash of
 * the script text, so an edited script fills a new folder instead of reusing old files. Order
 * matters inside the script: each sign call needs the issuer's certificate and key from an earlier
 * step, and the file tests at the end help decide its exit code.
 */
#include "tests/support/net/NetFixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

namespace {

// The passphrase the key reader tries on encrypted PKCS#8, and one it must refuse.
const char* const kScript = R"SH(
set -eu
cd "$1"
ossl() { openssl "$@" 2>/dev/null; }
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test
[ test ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
[ v3_ca ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ v3_server ]
basicConstraints = CA:false
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[ v3_client ]
basicConstraints = CA:false
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = email:client@example.test
CNF
: > index.txt
echo 1000 > serial
sign() { # sign <csr> <out> <ca-cert> <ca-key> <extensions> [extra ca options]
    local csr=$1 out=$2 cacert=$3 cakey=$4 ext=$5; shift 5
    ossl ca -batch -config ca.cnf -cert "$cacert" -keyfile "$cakey" -in "$csr" -out "$out" \
        -extensions "$ext" -notext "$@"
}
# Root and intermediate (RSA), and a second root nobody trusts.
ossl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/C=DE/ST=Berlin/L=Berlin/O=Pathmoor Test/CN=Pathmoor Test Root" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
ossl req -new -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=Pathmoor Test Intermediate"
sign inter.csr inter.pem ca.pem ca.key v3_ca -days 3650
ossl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 3650 -subj "/CN=Rogue Root" \
    -addext basicConstraints=critical,CA:true
# Server for localhost under the intermediate; the same name under the rogue root.
ossl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
sign server.csr server.pem inter.pem inter.key v3_server -days 825
cat server.pem inter.pem > server-chain.pem
ossl req -new -key server.key -out rogue-server.csr -subj "/CN=localhost"
sign rogue-server.csr rogue-server.pem rogue.pem rogue.key v3_server -days 825
# Weak servers for localhost under the intermediate: a 1024-bit RSA key; a SHA-1 signature.
ossl req -new -newkey rsa:1024 -nodes -keyout weak-server.key -out weak-server.csr -subj "/CN=localhost"
sign weak-server.csr weak-server.pem inter.pem inter.key v3_server -days 825
sign server.csr sha1-server.pem inter.pem inter.key v3_server -days 825 -md sha1
# A weak root (RSA-1024) in the trust store over a sound intermediate and server: the server sends
# only those two, so the weak key is seen only where the system completes the chain.
ossl req -x509 -newkey rsa:1024 -nodes -keyout weak-root.key -out weak-root.pem -days 3650 \
    -subj "/CN=Pathmoor Weak Root" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
ossl req -new -newkey rsa:2048 -nodes -keyout weak-rooted-inter.key -out weak-rooted-inter.csr \
    -subj "/CN=Pathmoor Weak-Rooted Intermediate"
sign weak-rooted-inter.csr weak-rooted-inter.pem weak-root.pem weak-root.key v3_ca -days 3650
ossl req -new -key server.key -out weak-rooted-server.csr -subj "/CN=localhost"
sign weak-rooted-server.csr weak-rooted-server.pem weak-rooted-inter.pem weak-rooted-inter.key \
    v3_server -days 825
cat ca.pem weak-root.pem > ca-and-weak-root.pem
mkdir -p weak-root-folder && cp weak-root.pem weak-root-folder/ && openssl rehash weak-root-folder
# A configuration under which a server loads such keys and speaks TLS 1.0.
cat > insecure.cnf <<'CNF'
openssl_conf = insecure
[ insecure ]
ssl_conf = insecure_ssl
[ insecure_ssl ]
system_default = insecure_default
[ insecure_default ]
CipherString = DEFAULT:@SECLEVEL=0
MinProtocol = TLSv1
CNF
# RSA client key in every form, and its certificate under the intermediate.
ossl genrsa -traditional -out client-rsa-pkcs1.pem 2048
ossl pkcs8 -topk8 -nocrypt -in client-rsa-pkcs1.pem -out client-rsa-pkcs8.pem
ossl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA1 -passout pass:quennimar -in client-rsa-pkcs1.pem -out client-rsa-enc.pem
ossl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA1 -passout pass:wrongpass -in client-rsa-pkcs1.pem -out client-rsa-enc-otherpass.pem
ossl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:quennimar -in client-rsa-pkcs1.pem -out client-rsa-enc-aes.pem
ossl rsa -in client-rsa-pkcs1.pem -pubout -out client-rsa-public.pem
ossl rsa -in client-rsa-pkcs1.pem -RSAPublicKey_out -out client-rsa-public-pkcs1.pem
ossl req -new -key client-rsa-pkcs1.pem -out client-rsa.csr -subj "/CN=Pathmoor RSA Client"
sign client-rsa.csr client-rsa.pem inter.pem inter.key v3_client -days 825
cat client-rsa.pem inter.pem > client-rsa-chain.pem
openssl x509 -in client-rsa.pem -outform DER -out client-rsa.der
# EC client key (P-256) in every form, and its certificate under the root.
ossl ecparam -name prime256v1 -genkey -noout -out client-ec-sec1.pem
ossl pkcs8 -topk8 -nocrypt -in client-ec-sec1.pem -out client-ec-pkcs8.pem
ossl pkcs8 -topk8 -v2 des3 -v2prf hmacWithSHA1 -passout pass:quennimar -in client-ec-sec1.pem -out client-ec-enc.pem
ossl ec -in client-ec-sec1.pem -pubout -out client-ec-public.pem
ossl req -new -key client-ec-sec1.pem -out client-ec.csr -subj "/CN=Pathmoor EC Client"
sign client-ec.csr client-ec.pem ca.pem ca.key v3_client -days 825
# Validity edge cases: long expired, and valid until the last day of year 9999.
ossl req -new -key client-rsa-pkcs1.pem -out dates.csr -subj "/CN=Dates"
sign dates.csr expired.pem ca.pem ca.key v3_client -startdate 20000101000000Z -enddate 20010101000000Z
sign dates.csr far-future.pem ca.pem ca.key v3_client -startdate 20200101000000Z -enddate 99991231235959Z
test -s far-future.pem && test -s client-ec-enc.pem && test -s server-chain.pem &&
    test -s weak-server.pem && test -s sha1-server.pem && test -s weak-rooted-server.pem
)SH";

// One folder per version of the script, shared by every test process of the run (CTest starts
// one process per test) and kept for later runs; a lock serialises the first generation.
struct Folder {
    // Set before anything can fail, so path() yields a full name even after a failed generation,
    // though the file behind it may be missing.
    QString path;
    // Stays false when the lock cannot be had, the script fails or the marker cannot be written;
    // folder() turns that into an empty string.
    bool ok = false;
    Folder() {
        const QByteArray script(kScript);
        // The first 16 hex digits stand for 8 of the hash's 32 bytes, enough to tell script
        // versions apart while keeping the name short.
        const QString tag = QString::fromLatin1(
            QCryptographicHash::hash(script, QCryptographicHash::Sha256).toHex().left(16));
        path = QDir::tempPath() + QStringLiteral("/pathmoor-net-fixtures-") + tag;
        // Lies inside the folder, so clearing the folder removes it too. It is written last: a run
        // that was cut short leaves no marker, and the next process starts over.
        const QString marker = path + QStringLiteral("/complete");
        // The lock file lies beside the folder, not in it. Otherwise removeRecursively() would
        // delete it while others wait on it, and a newcomer would create and lock a different
        // file.
        const QByteArray lockPath = (path + QStringLiteral(".lock")).toLocal8Bit();
        // Without O_CLOEXEC the bash and openssl children would inherit the locked description,
        // and the lock could outlast a killed test process for as long as one of them ran.
        const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Blocks while another process generates. The kernel drops the lock if its holder dies, so
        // a crashed test leaves no stale lock behind.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            if (lock >= 0) {
                ::close(lock);
            }
            return;
        }
        // Has to be tested under the lock. When two processes start together, the second waits
        // here until the first has finished, then finds the marker and skips the work.
        if (QFile::exists(marker)) {
            ok = true;
        } else {
            // Clears what a broken run left, so that the script's closing file tests cannot be met
            // by old files.
            QDir(path).removeRecursively();
            // The script only changes into its folder and does not create it; under `set -e` a
            // missing one would end it at once.
            QDir().mkpath(path);
            QProcess process;
            // After `bash -c` and the script text, the next argument becomes $0 and the one after
            // it $1: "fixtures" is merely the name, and the folder path is what the script's `cd
            // "$1"` receives.
            process.start(QStringLiteral("bash"), {QStringLiteral("-c"), QString::fromUtf8(script),
                                                   QStringLiteral("fixtures"), path});
            // False as well when bash cannot be started or needs more than two minutes. The exit
            // status is checked first because the exit code means nothing after a crash.
            ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                 process.exitCode() == 0;
            QFile done(marker);
            // The && keeps open() from running after a failure, so no marker is created then. The
            // file stays empty; only its existence counts.
            ok = ok && done.open(QIODevice::WriteOnly);
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }
};

Folder& fixtures() {
    // Built on the first call and kept until the process ends, so a failed generation is not tried
    // again within the same process.
    static Folder folder;
    return folder;
}

} // namespace

QString NetFixtures::folder() {
    return fixtures().ok ? fixtures().path : QString();
}

QString NetFixtures::path(const QString& name) {
    return fixtures().path + QLatin1Char('/') + name;
}

// A missing file and an empty one give the same result; folder() is what tells whether the
// generation succeeded.
QByteArray NetFixtures::read(const QString& name) {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
