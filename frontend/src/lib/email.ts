// The sign-in form's address rule, applied after trimming: something, "@", something, a dot,
// something, where no part holds "@" or white space.
const ADDRESS = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

export function validEmail(text: string): boolean {
  return ADDRESS.test(text.trim());
}
