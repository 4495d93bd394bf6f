// The note the update flow leaves just before an install: valid on the next launch only for
// the version that is now running and within ten minutes either side of now.
import { isPlainObject, readJson, removeItem } from "../lib/storage";
import { UPDATE_LIMITS, UPDATE_NOTE_KEY } from "./updateManager";

/** The noted version when the note is valid; an invalid note is removed. */
export function takeValidUpdateNote(runningVersion: string, now: number): string | null {
  const note = readJson(UPDATE_NOTE_KEY);
  if (note === null) {
    removeItem(UPDATE_NOTE_KEY);
    return null;
  }
  const valid =
    isPlainObject(note) &&
    typeof note.version === "string" &&
    typeof note.at === "number" &&
    note.version === runningVersion &&
    Math.abs(now - note.at) <= UPDATE_LIMITS.updateNoteAgeMs;
  if (!valid) {
    removeItem(UPDATE_NOTE_KEY);
    return null;
  }
  return note.version as string;
}

export function clearUpdateNote(): void {
  removeItem(UPDATE_NOTE_KEY);
}
