// Turns a backup progress event into what the progress block shows. The
// event's own percentage is ignored: computing it here from the counts gives
// one definition of progress and lets an unknown total be told apart.

export const MAX_PATH = 48;

function shortenPath(name) {
  if (name.length <= MAX_PATH) return name;
  // Keep the end, where the file's own name is.
  return `…${name.slice(name.length - (MAX_PATH - 1))}`;
}

export function progressView(payload) {
  const data = payload ?? {};
  const done = Number(data.current);
  const total = Number(data.total);
  const totalKnown = Number.isFinite(total) && total > 0;

  let percent = null;
  if (totalKnown && Number.isFinite(done)) {
    percent = Math.min(100, Math.max(0, Math.round((done * 100) / total)));
  }

  const label =
    percent === null
      ? `Scanning… ${Number.isFinite(done) ? done : 0} files so far`
      : `${percent}% · ${done} of ${total} files`;

  const fileName = data.fileName;
  const detail =
    fileName === undefined || fileName === null || fileName === '' ? '' : shortenPath(String(fileName));

  return { percent, label, detail };
}
