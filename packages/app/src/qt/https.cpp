// The HTTPS driver over Qt Network: one QNetworkAccessManager per exchange,
// three time limits, and the certificate check on every handshake.

#include <bv/app/server/https.hpp>

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace bv::app {

namespace {

std::string fingerprint_of(const QSslCertificate& certificate) {
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex().toStdString();
}

QSslConfiguration tls_for(const Trust& trust) {
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    switch (trust.kind) {
        case Trust::Kind::system:
            // The system's store and nothing that was added to the defaults.
            tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
            break;
        case Trust::Kind::anchors: {
            QList<QSslCertificate> anchors;
            for (const auto& der : trust.anchors_der)
                anchors += QSslCertificate(QByteArray::fromStdString(der), QSsl::Der);
            tls.setCaCertificates(anchors);
            break;
        }
        case Trust::Kind::checked:
            // No authority at all, so every certificate reaches the check.
            tls.setCaCertificates({});
            break;
    }
    return tls;
}

Exchange::Failure failure_of(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::SslHandshakeFailedError: return Exchange::Failure::tls;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::TimeoutError: return Exchange::Failure::socket;
        default: return Exchange::Failure::other;
    }
}

// The state of one exchange; it deletes itself with its client once `done` ran.
struct Call {
    HttpsRequest request;
    std::function<void(Exchange)> done;
    QNetworkAccessManager* client = new QNetworkAccessManager;
    QNetworkReply* reply = nullptr;
    QTimer* limit = new QTimer(client);  // goes with the client
    std::optional<Exchange> own_failure;  // a limit passed, a refused certificate, a reply too large
    bool checked = false;                 // the check ran for this handshake
    bool head_seen = false;

    void fail(Exchange::Failure failure, std::string why) {
        if (own_failure) return;
        own_failure = Exchange{failure, std::move(why)};
        reply->abort();
    }

    void arm(std::chrono::milliseconds ms) { limit->start(int(std::min<std::int64_t>(ms.count(), INT32_MAX))); }

    // Checks the server's certificate; false when it is refused.
    bool check(const QSslCertificate& certificate) {
        checked = true;
        return request.trust.check && request.trust.check(fingerprint_of(certificate));
    }

    void finish() {
        limit->stop();
        // Nothing of this exchange runs after this.
        QObject::disconnect(limit, nullptr, nullptr, nullptr);
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        Exchange out;
        if (own_failure) {
            out = std::move(*own_failure);
        } else if (const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute); status.isValid()) {
            out.status = status.toInt();
            out.body = reply->readAll().toStdString();
        } else {
            out.failure = failure_of(reply->error());
            out.why = reply->errorString().toStdString();
        }
        auto callback = std::move(done);
        reply->deleteLater();
        // Dropping the client closes its connections.
        client->deleteLater();
        delete this;
        callback(std::move(out));
    }
};

}  // namespace

void https_exchange(HttpsRequest request, std::function<void(Exchange)> done) {
    if (request.port < 1 || request.port > 65535) {
        Exchange out{Exchange::Failure::socket, "Port " + std::to_string(request.port) + " is out of range"};
        QTimer::singleShot(0, [done = std::move(done), out = std::move(out)] { done(out); });
        return;
    }
    auto* call = new Call{std::move(request), std::move(done)};
    const auto& r = call->request;
    QUrl url;
    url.setScheme("https");
    url.setHost(QString::fromStdString(r.host));
    url.setPort(int(r.port));
    url.setPath(QString::fromStdString(r.path));
    QNetworkRequest q(url);
    q.setHeader(QNetworkRequest::UserAgentHeader, "Belvantor");
    q.setRawHeader("accept", "application/json");
    if (r.token) q.setRawHeader("authorization", QByteArray::fromStdString("Bearer " + *r.token));
    if (r.body) q.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
    // A redirect would carry the request, and its token, elsewhere.
    q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    q.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    q.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    q.setSslConfiguration(tls_for(r.trust));
    call->client->setProxy(QNetworkProxy::NoProxy);
    const auto body = r.body ? QByteArray::fromStdString(*r.body) : QByteArray();
    call->reply = r.body ? call->client->sendCustomRequest(q, QByteArray::fromStdString(r.method), body)
                         : call->client->sendCustomRequest(q, QByteArray::fromStdString(r.method));
    auto* reply = call->reply;
    call->limit->setSingleShot(true);
    QObject::connect(call->limit, &QTimer::timeout, reply, [call] { call->fail(Exchange::Failure::timeout, ""); });
    if (r.trust.kind == Trust::Kind::checked) {
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [call](const QList<QSslError>& errors) {
            auto certificate = call->reply->sslConfiguration().peerCertificate();
            if (certificate.isNull() && !errors.isEmpty()) certificate = errors.first().certificate();
            if (call->check(certificate)) call->reply->ignoreSslErrors();
        });
    }
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [call] {
        // A handshake that raised no error is checked here, so the check
        // holds even when some trust store accepted the certificate.
        if (call->request.trust.kind == Trust::Kind::checked && !call->checked &&
            !call->check(call->reply->sslConfiguration().peerCertificate()))
            return call->fail(Exchange::Failure::tls, "the certificate was refused");
        call->checked = false;
        call->arm(call->request.limits.head);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [call] {
        // The body's limit counts from the first head on.
        if (call->head_seen) return;
        call->head_seen = true;
        call->arm(call->request.limits.body);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [call] {
        if (std::size_t(call->reply->bytesAvailable()) > max_reply_bytes)
            call->fail(Exchange::Failure::other, "The reply is larger than " + std::to_string(max_reply_bytes) + " bytes");
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [call] { call->finish(); });
    call->arm(r.limits.open);
}

}  // namespace bv::app
