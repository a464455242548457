// The download page's texts in German, French and Spanish, keyed by their
// English text (what the page shows when a language has no catalog). A text
// that depends on a count holds one form for each plural category of the
// language (Intl.PluralRules).
export const CATALOGS = {
  de: {
    'Ottersend download': 'Ottersend-Download',
    'Looking up the share…': 'Die Freigabe wird gesucht…',
    'Download': 'Herunterladen',
    'Discard': 'Verwerfen',
    'Download link': 'Download-Link',
    'Open': 'Öffnen',
    'Bytes': 'Bytes',
    'KB': 'KB',
    'MB': 'MB',
    'GB': 'GB',
    'TB': 'TB',
    'no service worker': 'kein Service Worker',
    'the service worker was not installed': 'der Service Worker wurde nicht installiert',
    'the browser did not start the download': 'der Browser hat den Download nicht gestartet',
    'the download was cancelled in the browser': 'der Download wurde im Browser abgebrochen',
    'This browser cannot save a file this large from this page (it offers neither file access nor download streaming here, as in a private window). Open the link in a normal window of Firefox, Chrome or Edge.':
      'Dieser Browser kann eine so große Datei von dieser Seite nicht speichern (er bietet hier weder Dateizugriff noch gestreamte Downloads, wie in einem privaten Fenster). Öffnen Sie den Link in einem normalen Fenster von Firefox, Chrome oder Edge.',
    'The sender cannot read the file any more: it was moved, deleted or changed on their computer. Ask them to share it again.':
      'Der Absender kann die Datei nicht mehr lesen: Sie wurde auf seinem Computer verschoben, gelöscht oder geändert. Bitten Sie ihn, sie erneut freizugeben.',
    'The sender is offline: their Ottersend app is closed or not connected. Try again later.':
      'Der Absender ist offline: Seine Ottersend-App ist geschlossen oder nicht verbunden. Versuchen Sie es später noch einmal.',
    'The file arrived damaged (its checksum does not match), so it was not saved. Please download it again.':
      'Die Datei kam beschädigt an (ihre Prüfsumme stimmt nicht) und wurde daher nicht gespeichert. Bitte laden Sie sie erneut herunter.',
    "This link's sender could not be verified. Do not trust a file from this download.":
      'Der Absender dieses Links konnte nicht überprüft werden. Vertrauen Sie keiner Datei aus diesem Download.',
    'The connection to the service was lost. Reconnecting…': 'Die Verbindung zum Dienst wurde unterbrochen. Verbindung wird wiederhergestellt…',
    'The share was withdrawn while connecting.': 'Die Freigabe wurde während des Verbindens zurückgezogen.',
    'The sender is busy with other downloads. You are in the queue; the download starts by itself.':
      'Der Absender ist mit anderen Downloads beschäftigt. Sie sind in der Warteschlange; der Download beginnt von selbst.',
    'Waiting for the sender…': 'Warten auf den Absender…',
    'The sender did not answer within {count} second. Their Ottersend app may be closed or offline.': {
      one: 'Der Absender hat nicht innerhalb von {count} Sekunde geantwortet. Seine Ottersend-App ist vielleicht geschlossen oder offline.',
      other: 'Der Absender hat nicht innerhalb von {count} Sekunden geantwortet. Seine Ottersend-App ist vielleicht geschlossen oder offline.',
    },
    'Many receivers are connecting right now. You are in the queue; the download starts by itself.':
      'Gerade verbinden sich viele Empfänger. Sie sind in der Warteschlange; der Download beginnt von selbst.',
    '{received} of {total}': '{received} von {total}',
    'Connection lost, reconnecting…': 'Verbindung verloren, wird wiederhergestellt…',
    'Could not connect to the sender.': 'Keine Verbindung zum Absender möglich.',
    'the connection was interrupted': 'die Verbindung wurde unterbrochen',
    'A connection to the sender was lost.': 'Eine Verbindung zum Absender ist abgebrochen.',
    'The sender closed the connection before the file was complete.': 'Der Absender hat die Verbindung beendet, bevor die Datei vollständig war.',
    'This link is unknown or has expired.': 'Dieser Link ist unbekannt oder abgelaufen.',
    'The service refused the request ({status}).': 'Der Dienst hat die Anfrage abgelehnt ({status}).',
    'Connecting to the sender…': 'Verbindung zum Absender wird hergestellt…',
    'The sender is preparing the file ({percent}); the download starts by itself.':
      'Der Absender bereitet die Datei vor ({percent}); der Download beginnt von selbst.',
    'Receiving {name}…': '{name} wird empfangen…',
    'Verifying the file…': 'Die Datei wird geprüft…',
    'Checking what was received before…': 'Bereits Empfangenes wird geprüft…',
    'Download complete: {name}. Checksum verified.': 'Download abgeschlossen: {name}. Prüfsumme bestätigt.',
    'The sender was verified by this link.': 'Der Absender wurde anhand dieses Links überprüft.',
    'Download complete: {name}. The sender gave no checksum to verify.':
      'Download abgeschlossen: {name}. Der Absender hat keine Prüfsumme zum Überprüfen angegeben.',
    "The file changed on the sender's side while it was sent. Please download it again.":
      'Die Datei hat sich beim Absender geändert, während sie gesendet wurde. Bitte laden Sie sie erneut herunter.',
    'The download failed: {cause}': 'Der Download ist fehlgeschlagen: {cause}',
    'Could not connect to the sender: {cause}': 'Keine Verbindung zum Absender möglich: {cause}',
    'Paste the download link you were sent.': 'Fügen Sie den Download-Link ein, den Sie erhalten haben.',
    'That is not a download link. Paste the whole link, as you were sent it.':
      'Das ist kein Download-Link. Fügen Sie den ganzen Link so ein, wie Sie ihn erhalten haben.',
    'Continue download ({percent} % received)': 'Download fortsetzen ({percent} % empfangen)',
    'This link does not name a valid service address.': 'Dieser Link nennt keine gültige Dienstadresse.',
    'The share could not be looked up ({cause}).': 'Die Freigabe konnte nicht abgefragt werden ({cause}).',
    'available until {date}': 'verfügbar bis {date}',
    'What was received was discarded. Ready to download.': 'Das Empfangene wurde verworfen. Bereit zum Herunterladen.',
    'This link does not say who its sender is, so the sender cannot be checked.':
      'Dieser Link sagt nicht, wer sein Absender ist; der Absender kann daher nicht überprüft werden.',
    'The sender seems to be offline right now. You can still try to download.':
      'Der Absender scheint gerade offline zu sein. Sie können den Download trotzdem versuchen.',
    'Part of this file was received before; the download continues from there.':
      'Ein Teil dieser Datei wurde bereits empfangen; der Download setzt dort fort.',
    'Ready to download.': 'Bereit zum Herunterladen.',
    '{size}/s': '{size}/s',
    '{s} s left': 'noch {s} s',
    '{min} min left': 'noch {min} min',
    '{h} h {min} min left': 'noch {h} h {min} min',
  },
  fr: {
    'Ottersend download': 'Téléchargement Ottersend',
    'Looking up the share…': 'Recherche du partage…',
    'Download': 'Télécharger',
    'Discard': 'Supprimer',
    'Download link': 'Lien de téléchargement',
    'Open': 'Ouvrir',
    'Bytes': 'octets',
    'KB': 'Ko',
    'MB': 'Mo',
    'GB': 'Go',
    'TB': 'To',
    'no service worker': 'aucun service worker',
    'the service worker was not installed': 'le service worker n’a pas été installé',
    'the browser did not start the download': 'le navigateur n’a pas lancé le téléchargement',
    'the download was cancelled in the browser': 'le téléchargement a été annulé dans le navigateur',
    'This browser cannot save a file this large from this page (it offers neither file access nor download streaming here, as in a private window). Open the link in a normal window of Firefox, Chrome or Edge.':
      'Ce navigateur ne peut pas enregistrer un fichier aussi volumineux depuis cette page (il n’offre ici ni accès aux fichiers ni téléchargement en continu, comme dans une fenêtre privée). Ouvrez le lien dans une fenêtre normale de Firefox, Chrome ou Edge.',
    'The sender cannot read the file any more: it was moved, deleted or changed on their computer. Ask them to share it again.':
      'L’expéditeur ne peut plus lire le fichier : il a été déplacé, supprimé ou modifié sur son ordinateur. Demandez-lui de le partager à nouveau.',
    'The sender is offline: their Ottersend app is closed or not connected. Try again later.':
      'L’expéditeur est hors ligne : son application Ottersend est fermée ou non connectée. Réessayez plus tard.',
    'The file arrived damaged (its checksum does not match), so it was not saved. Please download it again.':
      'Le fichier est arrivé endommagé (sa somme de contrôle ne correspond pas) ; il n’a donc pas été enregistré. Veuillez le télécharger à nouveau.',
    "This link's sender could not be verified. Do not trust a file from this download.":
      'L’expéditeur de ce lien n’a pas pu être vérifié. Ne faites pas confiance à un fichier issu de ce téléchargement.',
    'The connection to the service was lost. Reconnecting…': 'La connexion au service a été perdue. Reconnexion…',
    'The share was withdrawn while connecting.': 'Le partage a été retiré pendant la connexion.',
    'The sender is busy with other downloads. You are in the queue; the download starts by itself.':
      'L’expéditeur est occupé par d’autres téléchargements. Vous êtes dans la file d’attente ; le téléchargement démarrera tout seul.',
    'Waiting for the sender…': 'En attente de l’expéditeur…',
    'The sender did not answer within {count} second. Their Ottersend app may be closed or offline.': {
      one: 'L’expéditeur n’a pas répondu en {count} seconde. Son application Ottersend est peut-être fermée ou hors ligne.',
      many: 'L’expéditeur n’a pas répondu en {count} de secondes. Son application Ottersend est peut-être fermée ou hors ligne.',
      other: 'L’expéditeur n’a pas répondu en {count} secondes. Son application Ottersend est peut-être fermée ou hors ligne.',
    },
    'Many receivers are connecting right now. You are in the queue; the download starts by itself.':
      'De nombreux destinataires se connectent en ce moment. Vous êtes dans la file d’attente ; le téléchargement démarrera tout seul.',
    '{received} of {total}': '{received} sur {total}',
    'Connection lost, reconnecting…': 'Connexion perdue, reconnexion…',
    'Could not connect to the sender.': 'Impossible de se connecter à l’expéditeur.',
    'the connection was interrupted': 'la connexion a été interrompue',
    'A connection to the sender was lost.': 'Une connexion à l’expéditeur a été perdue.',
    'The sender closed the connection before the file was complete.': 'L’expéditeur a fermé la connexion avant que le fichier ne soit complet.',
    'This link is unknown or has expired.': 'Ce lien est inconnu ou a expiré.',
    'The service refused the request ({status}).': 'Le service a refusé la requête ({status}).',
    'Connecting to the sender…': 'Connexion à l’expéditeur…',
    'The sender is preparing the file ({percent}); the download starts by itself.':
      'L’expéditeur prépare le fichier ({percent}) ; le téléchargement démarrera tout seul.',
    'Receiving {name}…': 'Réception de {name}…',
    'Verifying the file…': 'Vérification du fichier…',
    'Checking what was received before…': 'Vérification de ce qui a déjà été reçu…',
    'Download complete: {name}. Checksum verified.': 'Téléchargement terminé : {name}. Somme de contrôle vérifiée.',
    'The sender was verified by this link.': 'L’expéditeur a été vérifié grâce à ce lien.',
    'Download complete: {name}. The sender gave no checksum to verify.':
      'Téléchargement terminé : {name}. L’expéditeur n’a fourni aucune somme de contrôle à vérifier.',
    "The file changed on the sender's side while it was sent. Please download it again.":
      'Le fichier a changé chez l’expéditeur pendant l’envoi. Veuillez le télécharger à nouveau.',
    'The download failed: {cause}': 'Le téléchargement a échoué : {cause}',
    'Could not connect to the sender: {cause}': 'Impossible de se connecter à l’expéditeur : {cause}',
    'Paste the download link you were sent.': 'Collez le lien de téléchargement que vous avez reçu.',
    'That is not a download link. Paste the whole link, as you were sent it.':
      'Ce n’est pas un lien de téléchargement. Collez le lien entier, tel que vous l’avez reçu.',
    'Continue download ({percent} % received)': 'Reprendre le téléchargement ({percent} % reçus)',
    'This link does not name a valid service address.': 'Ce lien n’indique pas une adresse de service valide.',
    'The share could not be looked up ({cause}).': 'Le partage n’a pas pu être consulté ({cause}).',
    'available until {date}': 'disponible jusqu’au {date}',
    'What was received was discarded. Ready to download.': 'Ce qui avait été reçu a été supprimé. Prêt à télécharger.',
    'This link does not say who its sender is, so the sender cannot be checked.':
      'Ce lien n’indique pas qui est son expéditeur ; l’expéditeur ne peut donc pas être vérifié.',
    'The sender seems to be offline right now. You can still try to download.':
      'L’expéditeur semble hors ligne pour le moment. Vous pouvez tout de même essayer de télécharger.',
    'Part of this file was received before; the download continues from there.':
      'Une partie de ce fichier a déjà été reçue ; le téléchargement reprend à partir de là.',
    'Ready to download.': 'Prêt à télécharger.',
    '{size}/s': '{size}/s',
    '{s} s left': '{s} s restantes',
    '{min} min left': '{min} min restantes',
    '{h} h {min} min left': '{h} h {min} min restantes',
  },
  es: {
    'Ottersend download': 'Descarga de Ottersend',
    'Looking up the share…': 'Buscando el archivo compartido…',
    'Download': 'Descargar',
    'Discard': 'Descartar',
    'Download link': 'Enlace de descarga',
    'Open': 'Abrir',
    'Bytes': 'bytes',
    'KB': 'KB',
    'MB': 'MB',
    'GB': 'GB',
    'TB': 'TB',
    'no service worker': 'no hay service worker',
    'the service worker was not installed': 'el service worker no se instaló',
    'the browser did not start the download': 'el navegador no inició la descarga',
    'the download was cancelled in the browser': 'la descarga se canceló en el navegador',
    'This browser cannot save a file this large from this page (it offers neither file access nor download streaming here, as in a private window). Open the link in a normal window of Firefox, Chrome or Edge.':
      'Este navegador no puede guardar un archivo tan grande desde esta página (aquí no ofrece ni acceso a archivos ni descargas continuas, como en una ventana privada). Abra el enlace en una ventana normal de Firefox, Chrome o Edge.',
    'The sender cannot read the file any more: it was moved, deleted or changed on their computer. Ask them to share it again.':
      'El remitente ya no puede leer el archivo: se movió, se eliminó o se modificó en su ordenador. Pídale que lo vuelva a compartir.',
    'The sender is offline: their Ottersend app is closed or not connected. Try again later.':
      'El remitente está desconectado: su aplicación Ottersend está cerrada o sin conexión. Inténtelo de nuevo más tarde.',
    'The file arrived damaged (its checksum does not match), so it was not saved. Please download it again.':
      'El archivo llegó dañado (su suma de comprobación no coincide), así que no se guardó. Vuelva a descargarlo.',
    "This link's sender could not be verified. Do not trust a file from this download.":
      'No se pudo verificar el remitente de este enlace. No confíe en ningún archivo de esta descarga.',
    'The connection to the service was lost. Reconnecting…': 'Se perdió la conexión con el servicio. Reconectando…',
    'The share was withdrawn while connecting.': 'El archivo compartido se retiró durante la conexión.',
    'The sender is busy with other downloads. You are in the queue; the download starts by itself.':
      'El remitente está ocupado con otras descargas. Está en la cola; la descarga empezará sola.',
    'Waiting for the sender…': 'Esperando al remitente…',
    'The sender did not answer within {count} second. Their Ottersend app may be closed or offline.': {
      one: 'El remitente no respondió en {count} segundo. Puede que su aplicación Ottersend esté cerrada o sin conexión.',
      many: 'El remitente no respondió en {count} de segundos. Puede que su aplicación Ottersend esté cerrada o sin conexión.',
      other: 'El remitente no respondió en {count} segundos. Puede que su aplicación Ottersend esté cerrada o sin conexión.',
    },
    'Many receivers are connecting right now. You are in the queue; the download starts by itself.':
      'Muchos destinatarios se están conectando ahora mismo. Está en la cola; la descarga empezará sola.',
    '{received} of {total}': '{received} de {total}',
    'Connection lost, reconnecting…': 'Conexión perdida, reconectando…',
    'Could not connect to the sender.': 'No se pudo conectar con el remitente.',
    'the connection was interrupted': 'la conexión se interrumpió',
    'A connection to the sender was lost.': 'Se perdió una conexión con el remitente.',
    'The sender closed the connection before the file was complete.': 'El remitente cerró la conexión antes de que el archivo estuviera completo.',
    'This link is unknown or has expired.': 'Este enlace es desconocido o ha caducado.',
    'The service refused the request ({status}).': 'El servicio rechazó la solicitud ({status}).',
    'Connecting to the sender…': 'Conectando con el remitente…',
    'The sender is preparing the file ({percent}); the download starts by itself.':
      'El remitente está preparando el archivo ({percent}); la descarga empezará sola.',
    'Receiving {name}…': 'Recibiendo {name}…',
    'Verifying the file…': 'Verificando el archivo…',
    'Checking what was received before…': 'Comprobando lo que ya se recibió…',
    'Download complete: {name}. Checksum verified.': 'Descarga completada: {name}. Suma de comprobación verificada.',
    'The sender was verified by this link.': 'El remitente se verificó mediante este enlace.',
    'Download complete: {name}. The sender gave no checksum to verify.':
      'Descarga completada: {name}. El remitente no proporcionó ninguna suma de comprobación para verificar.',
    "The file changed on the sender's side while it was sent. Please download it again.":
      'El archivo cambió en el equipo del remitente mientras se enviaba. Vuelva a descargarlo.',
    'The download failed: {cause}': 'La descarga falló: {cause}',
    'Could not connect to the sender: {cause}': 'No se pudo conectar con el remitente: {cause}',
    'Paste the download link you were sent.': 'Pegue el enlace de descarga que recibió.',
    'That is not a download link. Paste the whole link, as you were sent it.':
      'Eso no es un enlace de descarga. Pegue el enlace completo, tal como lo recibió.',
    'Continue download ({percent} % received)': 'Continuar la descarga ({percent} % recibido)',
    'This link does not name a valid service address.': 'Este enlace no indica una dirección de servicio válida.',
    'The share could not be looked up ({cause}).': 'No se pudo consultar el archivo compartido ({cause}).',
    'available until {date}': 'disponible hasta el {date}',
    'What was received was discarded. Ready to download.': 'Se descartó lo recibido. Listo para descargar.',
    'This link does not say who its sender is, so the sender cannot be checked.':
      'Este enlace no indica quién es su remitente, así que no se puede verificar.',
    'The sender seems to be offline right now. You can still try to download.':
      'Parece que el remitente está desconectado ahora mismo. Aun así, puede intentar la descarga.',
    'Part of this file was received before; the download continues from there.':
      'Ya se recibió una parte de este archivo; la descarga continúa desde ahí.',
    'Ready to download.': 'Listo para descargar.',
    '{size}/s': '{size}/s',
    '{s} s left': 'quedan {s} s',
    '{min} min left': 'quedan {min} min',
    '{h} h {min} min left': 'quedan {h} h {min} min',
  },
};
