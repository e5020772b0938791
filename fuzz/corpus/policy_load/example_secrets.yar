// Material that should not lie about in files.

rule Private_Key_Material : secret
{
  meta:
    id = "ex-0301"
    action = "inform"
    severity = "medium"
    score = 50
    encrypted = false
    description = "A private key in PEM form, without a pass phrase, with its base64 body"

  strings:
    // An encrypted key of this kind has header lines before its body.
    $pem = /-----BEGIN ((RSA|DSA|EC) )?PRIVATE KEY-----\r?\n[A-Za-z0-9+\/]{60,76}\r?\n/
    // The body begins with the format's name and the cipher "none".
    $openssh = /-----BEGIN OPENSSH PRIVATE KEY-----\r?\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU/

  condition:
    filesize < 1MB and any of them
}
