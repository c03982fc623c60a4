#!/usr/bin/env python3
"""A real Qt WebChannel server standing in for Meld Studio's.

Publishes one object, "meld", over a QWebSocketServer on 127.0.0.1 (a free
port, printed on standard error as "PORT <n>") with the properties, the
"gainUpdated" signal and the methods the host uses. Every method call is
printed there as "CALL <name> <JSON arguments>", one line each. Calls change
the object as Meld Studio would, so their effects travel back as Qt's own
property updates and signals. Runs until it is ended by a signal.
"""
import json
import sys

from PyQt5.QtCore import QCoreApplication, QJsonDocument, QObject, pyqtProperty, pyqtSignal, pyqtSlot
from PyQt5.QtNetwork import QHostAddress
from PyQt5.QtWebChannel import QWebChannel, QWebChannelAbstractTransport
from PyQt5.QtWebSockets import QWebSocketServer


def say(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Transport(QWebChannelAbstractTransport):
    def __init__(self, socket):
        super().__init__(socket)
        self.socket = socket
        socket.textMessageReceived.connect(self.on_text)
        socket.disconnected.connect(self.deleteLater)

    def sendMessage(self, message):
        self.socket.sendTextMessage(bytes(QJsonDocument(message).toJson(QJsonDocument.Compact)).decode())

    def on_text(self, text):
        doc = QJsonDocument.fromJson(text.encode())
        if doc.isObject():
            self.messageReceived.emit(doc.object(), self)


class Meld(QObject):
    sessionChanged = pyqtSignal()
    streamingChanged = pyqtSignal()
    recordingChanged = pyqtSignal()
    gainUpdated = pyqtSignal(str, float, bool)

    def __init__(self):
        super().__init__()
        self._session = {"items": {
            "scene-a": {"type": "scene", "name": "Intro", "index": 0, "current": True},
            "scene-b": {"type": "scene", "name": "Talk", "index": 1},
            "layer-1": {"type": "layer", "name": "Cam", "parent": "scene-a", "visible": True},
            "Mic-1": {"type": "track", "name": "Mic"},
        }}
        self._streaming = False
        self._recording = False
        self._muted = {}

    def _call(self, name, *args):
        say("CALL", name, json.dumps(list(args)))

    @pyqtProperty("QVariantMap", notify=sessionChanged)
    def session(self):
        return self._session

    @pyqtProperty(bool, notify=streamingChanged)
    def isStreaming(self):
        return self._streaming

    @pyqtProperty(bool, notify=recordingChanged)
    def isRecording(self):
        return self._recording

    @pyqtSlot(str)
    def setClientName(self, name):
        self._call("setClientName", name)

    @pyqtSlot(str, str)
    def registerTrackObserver(self, who, track):
        self._call("registerTrackObserver", who, track)

    @pyqtSlot(str)
    def showScene(self, scene):
        self._call("showScene", scene)
        for item in self._session["items"].values():
            if item["type"] == "scene":
                item["current"] = False
        self._session["items"][scene]["current"] = True
        self.sessionChanged.emit()

    @pyqtSlot()
    def toggleStream(self):
        self._call("toggleStream")
        self._streaming = not self._streaming
        self.streamingChanged.emit()

    @pyqtSlot(str)
    def toggleMute(self, track):
        self._call("toggleMute", track)
        self._muted[track] = not self._muted.get(track, False)
        self.gainUpdated.emit(track, 0.5, self._muted[track])

    @pyqtSlot(str, float)
    def setGain(self, track, gain):
        self._call("setGain", track, gain)
        self.gainUpdated.emit(track, gain, self._muted.get(track, False))

    @pyqtSlot(str)
    def sendCommand(self, command):
        self._call("sendCommand", command)


def main():
    app = QCoreApplication(sys.argv)
    server = QWebSocketServer("meld", QWebSocketServer.NonSecureMode)
    if not server.listen(QHostAddress("127.0.0.1"), 0):
        say("FAILED", server.errorString())
        return 1
    channel = QWebChannel()
    meld = Meld()
    channel.registerObject("meld", meld)
    transports = []

    def on_connection():
        socket = server.nextPendingConnection()
        transport = Transport(socket)
        transports.append(transport)
        channel.connectTo(transport)
        say("CONNECTED")

    server.newConnection.connect(on_connection)
    say("PORT", server.serverPort())
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
