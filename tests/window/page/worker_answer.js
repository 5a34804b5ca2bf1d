export const answer = (text) => `${text} from the worker`;
